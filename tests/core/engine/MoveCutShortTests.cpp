// Moving a paused download's partial data when the process dies half-way:
// the next start finds the data the list names, and no part file nobody names.

#include "ManagerTestKit.h"

#include "core/engine/storage/TemporaryStorage.h"

#include <QDirIterator>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace Tarnfetch::Testing {
namespace {

struct Killed {};

// The moment the process dies: the step that reaches it freezes there, as a
// killed process would, and never goes on.
struct DeathPoint {
    std::atomic<bool> Armed{false};
    std::mutex Lock;
    std::condition_variable Changed;
    bool Reached = false;
    bool Released = false;

    void Die()
    {
        if (!Armed.exchange(false)) return;
        std::unique_lock lock(Lock);
        Reached = true;
        Changed.notify_all();
        Changed.wait(lock, [&] { return Released; });
        throw Killed{};
    }
    bool WasReached()
    {
        std::lock_guard lock(Lock);
        return Reached;
    }
    void Release()
    {
        std::lock_guard lock(Lock);
        Released = true;
        Changed.notify_all();
    }
};
DeathPoint g_death;

// File system steps that do their work and then die.
int RenameThenDie(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return errno;
    g_death.Die();
    return 0;
}
int LinkThenDie(const char* from, const char* to)
{
    if (::link(from, to) != 0) return errno;
    g_death.Die();
    return 0;
}

QStringList PartFilesUnder(const QStringList& folders)
{
    QStringList out;
    for (const QString& folder : folders)
        for (QDirIterator it(folder, {QStringLiteral("*.zevpart")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            out << it.next();
    out.sort();
    return out;
}

class MoveCutShort : public ManagerTest {};

TEST_F(MoveCutShort, TheNextStartFindsTheDataTheListNamesAndNothingElse)
{
    // Whatever happens, the frozen thread is let go before the test ends.
    struct ReleaseAtEnd {
        ~ReleaseAtEnd() { g_death.Release(); }
    } releaseAtEnd;
    Options.StorageSteps = {&RenameThenDie, &LinkThenDie};
    auto& m = Make();
    const auto item = Add(QStringLiteral("https://example.org/p.bin"), false, QStringLiteral("p.bin"));
    {
        std::lock_guard guard(item->Lock);
        item->Record.TotalSize = 10;
        item->Record.Resumable = true;
        Segment part;
        part.End = 9;
        part.Done = 6;
        item->Record.Segments = QList<Segment>{part};
    }
    const QByteArray partial = "123456";
    {
        QFile f(Downloads + QStringLiteral("/p.bin.zevpart"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(partial);
    }
    m.Save(false);
    const QString target = Env.MakeDir(QStringLiteral("Target"));

    // The process dies right after the part file reached the new folder.
    g_death.Armed = true;
    auto move = m.SetLocationAsync(item, target);
    ASSERT_TRUE(WaitUntil([] { return g_death.WasReached(); })) << "the move reached the new folder";
    ASSERT_TRUE(m.WaitForSaves(EventBound));
    std::unique_ptr<DownloadManager> dead = std::move(Manager);

    // The next start.
    Options.StorageSteps = {};
    Make();
    Manager->Load();
    ASSERT_EQ(Manager->Items().size(), 1);
    const auto again = Manager->Items().first();
    const QString part = TemporaryStorage::PartPath(again->SnapshotRecord());
    EXPECT_EQ(Sha256OfFile(part), Sha256Of(partial)) << part.toStdString();
    EXPECT_EQ(PartFilesUnder({Downloads, target}), QStringList{part});

    // Its next run carries the data into the folder the list names.
    Manager->Start(again);
    ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == 1; }));
    EXPECT_EQ(PartFilesUnder({Downloads, target}), QStringList{target + QStringLiteral("/p.bin.zevpart")});
    EXPECT_EQ(Sha256OfFile(target + QStringLiteral("/p.bin.zevpart")), Sha256Of(partial));
    Manager->Pause(again);
    EXPECT_TRUE(Ends(again));

    // The frozen process goes no further.
    g_death.Release();
    EXPECT_ANY_THROW(BlockOn(std::move(move)));
    dead.reset();
}

} // namespace
} // namespace Tarnfetch::Testing
