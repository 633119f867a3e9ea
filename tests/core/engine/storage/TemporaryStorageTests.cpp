/*
 * Checks where a download's temporary files live, how they move between the download folder and a
 * workspace, and how a finished file reaches its destination. The tests work on real folders in a
 * temporary home and compare contents on both sides, since a failed move or publish must leave the
 * source intact. Rename and hard link can be replaced by injected steps that return an errno
 * value, so that fallbacks run without a special file system. Those steps count their calls in
 * globals, which SetUp clears before a test.
 */
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/AppSettings.h"
#include "core/model/DownloadItem.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "support/TempHome.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tarnfetch;
using namespace Tarnfetch::Core;
using Tarnfetch::Testing::TempHomeTest;

namespace {

// Names the workspace folder of the test record; a working folder whose last part differs from it
// is not recognised as that record's workspace.
const QString Id = QStringLiteral("0123456789abcdef0123456789abcdef");

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes missing parent folders too, which is how several tests bring a workspace or subfolder into
// being. It throws when the file can't be opened, so a test doesn't go on without its input.
void Write(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write test file");
    f.write(data);
}

// Uses lstat, so a symbolic link is judged itself and not its target. A path that can't be
// examined gives 0, which matches none of the modes expected here.
mode_t PermissionsOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every file left under folder whose name holds ".zevmove-".
QStringList MoveLeftovers(const QString& folder)
{
    QStringList found;
    // Without Hidden, names that begin with a dot would be skipped and a leftover could go
    // unnoticed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (const QString p = it.next(); p.contains(QStringLiteral(".zevmove-"))) found.append(p);
    return found;
}

// Gives the message of any Error, IoError included, or an empty string when the action succeeds.
// Comparing with a real message thus also proves that something was thrown.
QString MessageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& e) {
        return e.Message();
    }
    return {};
}

// As MessageOf, but for IoError codes: 0 means no exception, and an Error of another kind is
// passed on to fail the test.
int CodeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const IoError& e) {
        return e.Code();
    }
    return 0;
}

// Injected system steps: count calls, refuse or pass on.
std::atomic<int> RenameCalls{0};
std::atomic<int> LinkCalls{0};

// A step returns 0 or the errno value itself, not -1 with errno set as the system call does.
// EINVAL is what renameat2 gives when the file system doesn't know the flag.
int RenameUnsupported(const char*, const char*)
{
    ++RenameCalls;
    return EINVAL;
}

int LinkUnsupported(const char*, const char*)
{
    ++LinkCalls;
    return EPERM;
}

// Makes the real link but counts the call, so a test can tell that the hard link path was taken
// and also check its result.
int LinkCounted(const char* from, const char* to)
{
    ++LinkCalls;
    return ::link(from, to) == 0 ? 0 : errno;
}

// The source of a publish lies on another device; the copy's own temporary
// file (beside the destination) does not.
int RenameAcrossDevices(const char* from, const char* to)
{
    ++RenameCalls;
    // Matching on the name lets the second rename through: first the source is refused with EXDEV,
    // then the finished copy is renamed into place. RENAME_NOREPLACE makes that fail with EEXIST
    // if the destination exists.
    if (!std::strstr(from, ".zevmove-")) return EXDEV;
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

class TemporaryStorageTest : public TempHomeTest {
protected:
    QString Downloads = Env.MakeDir(QStringLiteral("Downloads"));
    QString Temp = Env.MakeDir(QStringLiteral("temp"));

    void SetUp() override
    {
        // The counters are globals and would otherwise carry over from the test before.
        RenameCalls = 0;
        LinkCalls = 0;
    }

    DownloadRecord HttpRecord(const QString& fileName = QStringLiteral("file.bin")) const
    {
        DownloadRecord r;
        r.Id = Id;
        r.Kind = DownloadKind::Http;
        r.Folder = Downloads;
        r.FileName = fileName;
        return r;
    }
};

} // namespace

TEST_F(TemporaryStorageTest, RootOfTheSetting)
{
    const QString invalid = L::T("Invalid temporary download folder.");
    const QString privateRoot = Env.CacheHome() + QStringLiteral("/Tarnfetch");
    // Outer blanks are cut, inner ones kept, and the path is cleaned: "/data/a/../b/" becomes
    // "/data/b". A blank setting means the private root. The tilde is not expanded, so "~/temp"
    // fails like any other relative path.
    const struct {
        const char* setting;
        QString expected;  // empty: fails
    } cases[] = {
        {"", privateRoot},
        {"   ", privateRoot},
        {"  /data/my temp  ", QStringLiteral("/data/my temp")},
        {"/data/a/../b/", QStringLiteral("/data/b")},
        {"relative/temp", {}},
        {"~/temp", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        if (c.expected.isEmpty()) {
            EXPECT_EQ(MessageOf([&] { TemporaryStorage::Root(QString::fromUtf8(c.setting)); }), invalid);
        } else {
            EXPECT_EQ(TemporaryStorage::Root(QString::fromUtf8(c.setting)), c.expected);
        }
    }
}

TEST_F(TemporaryStorageTest, PrivateRootIsOursAlone)
{
    const QString root = Env.CacheHome() + QStringLiteral("/Tarnfetch");
    // Asking for the root also creates it, and with mode 0700 whatever the umask would have left
    // to others.
    EXPECT_EQ(TemporaryStorage::Root({}), root);
    EXPECT_EQ(PermissionsOf(root), 0700u);

    // A folder of ours that is too open is narrowed.
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    TemporaryStorage::Root({});
    EXPECT_EQ(PermissionsOf(root), 0700u);

    // A symbolic link planted in its place is refused, and its target untouched.
    ASSERT_TRUE(QDir(root).removeRecursively());
    // The target is set to 0755 so that a change of mode through the link would show as 0700 at
    // the end.
    const QString elsewhere = Env.MakeDir(QStringLiteral("elsewhere"));
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0755), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(root).constData()), 0);
    EXPECT_EQ(MessageOf([] { TemporaryStorage::Root({}); }),
              L::F("The temporary folder is not writable:\n{0}", root));
    // Transient paths go through the same check, so a planted link stops them too.
    EXPECT_THROW(TemporaryStorage::NewTransientPath({}, QStringLiteral(".torrent")), IoError);
    EXPECT_EQ(PermissionsOf(elsewhere), 0755u);
}

TEST_F(TemporaryStorageTest, PrivateRootOfAnotherUserIsRefused)
{
    const QString root = Env.CacheHome() + QStringLiteral("/Tarnfetch");
    ASSERT_TRUE(QDir().mkpath(root));
    // Succeeds with root's rights, where 65534 stands in for a different owner; otherwise the test
    // is skipped.
    if (::chown(QFile::encodeName(root).constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    EXPECT_EQ(MessageOf([] { TemporaryStorage::Root({}); }),
              L::F("The temporary folder is not writable:\n{0}", root));
}

TEST_F(TemporaryStorageTest, WorkspaceIdMustBeAPlainName)
{
    // The workspace is root, then "Tarnfetch", then the id. With the private root, which itself
    // ends in "Tarnfetch", the name therefore appears twice in a row below.
    EXPECT_EQ(TemporaryStorage::Workspace(Temp, Id), Temp + QStringLiteral("/Tarnfetch/") + Id);
    EXPECT_EQ(TemporaryStorage::Workspace(QString(), Id),
              Env.CacheHome() + QStringLiteral("/Tarnfetch/Tarnfetch/") + Id);
    const QString invalid = L::T("Invalid temporary download folder.");
    // These ids are empty, stand for the folder itself or its parent, or contain a separator. The
    // backslash is refused as well, although Linux allows it in a name.
    for (const char* id : {"", " ", ".", "..", "a/b", "a\\b", "../../etc"})
        EXPECT_EQ(MessageOf([&] { TemporaryStorage::Workspace(Temp, QString::fromUtf8(id)); }), invalid) << id;
    // A valid id doesn't help when the root is relative; the root is checked too.
    EXPECT_EQ(MessageOf([&] { TemporaryStorage::Workspace(QStringLiteral("temp"), Id); }), invalid);
}

TEST_F(TemporaryStorageTest, TransientNames)
{
    // Doesn't exist yet: NewTransientPath has to create the folder, which the loop checks.
    const QString root = Temp + QStringLiteral("/new");
    const struct {
        const char* extension;
        const char* ending;
    } cases[] = {{"torrent", ".torrent"}, {".torrent", ".torrent"}, {"", ""}, {"  ", ""}};
    for (const auto& c : cases) {
        const QString path = TemporaryStorage::NewTransientPath(root, QString::fromUtf8(c.extension));
        EXPECT_TRUE(QFileInfo(root).isDir());
        // The extension may come with or without its dot, and a blank one adds nothing. The ending
        // is escaped so that its dot matches a dot alone, and the anchors rule out anything extra
        // in the name.
        const QString pattern = QStringLiteral("^zevtf_[0-9a-f]{32}") + QRegularExpression::escape(QString::fromUtf8(c.ending)) + u'$';
        EXPECT_TRUE(QRegularExpression(pattern).match(QFileInfo(path).fileName()).hasMatch()) << path.toStdString();
        EXPECT_EQ(QFileInfo(path).path(), root);
    }
    EXPECT_NE(TemporaryStorage::NewTransientPath(root, {}), TemporaryStorage::NewTransientPath(root, {}));
}

TEST_F(TemporaryStorageTest, PartPathAndWorkspaceRecognition)
{
    DownloadRecord r = HttpRecord();
    EXPECT_EQ(TemporaryStorage::PartPath(r), Downloads + QStringLiteral("/file.bin.zevpart"));
    EXPECT_FALSE(TemporaryStorage::IsWorkspace(r));

    // The trailing slash must make no difference, neither to the part path nor to the recognition
    // as a workspace.
    r.WorkingFolder = TemporaryStorage::Workspace(Temp, Id) + u'/';
    EXPECT_EQ(TemporaryStorage::PartPath(r), Temp + QStringLiteral("/Tarnfetch/") + Id + QStringLiteral("/file.bin.zevpart"));
    EXPECT_TRUE(TemporaryStorage::IsWorkspace(r));
    // Both the folder name, with its exact case, and the id have to match. A near miss counts as
    // an ordinary folder, which CleanupEmptyWorkspace must leave alone.
    r.WorkingFolder = Temp + QStringLiteral("/tarnfetch/") + Id;
    EXPECT_FALSE(TemporaryStorage::IsWorkspace(r));
    r.WorkingFolder = Temp + QStringLiteral("/Tarnfetch/other");
    EXPECT_FALSE(TemporaryStorage::IsWorkspace(r));

    // A name from outside must not lead out of the folder.
    for (const char* name : {"../escape", "a/b", ".."}) {
        r.FileName = QString::fromUtf8(name);
        EXPECT_EQ(CodeOf([&] { TemporaryStorage::PartPath(r); }), EINVAL) << name;
    }

    // Paths are compared after cleaning, so "/y/../x" equals "/x/", but with case kept, as Linux
    // file names differ by case.
    EXPECT_TRUE(TemporaryStorage::SamePath(Downloads + QStringLiteral("/x/"), Downloads + QStringLiteral("/y/../x")));
    EXPECT_FALSE(TemporaryStorage::SamePath(Downloads + QStringLiteral("/X"), Downloads + QStringLiteral("/x")));
}

TEST_F(TemporaryStorageTest, MediaFilesOfThisDownloadOnly)
{
    DownloadRecord r;
    r.Id = Id;
    r.Kind = DownloadKind::Media;
    r.Folder = Downloads;
    r.MediaId = QStringLiteral("abc123");
    r.ReadyFileName = QStringLiteral("ready.mp4");
    MediaStream video;
    video.FileName = QStringLiteral("stream-video.mp4");
    r.MediaStreams = QList<MediaStream>{video};

    // A file is listed if the record names it, with or without ".zevpart" for a stream, or if its
    // name holds "[abc123]" and looks unfinished: a partial ending in any case, or a format number
    // such as ".f137". "Clip [abc123].mp4" has the id but no such mark, so it counts as finished
    // and stays out; ".fx37" is not a number.
    const struct {
        const char* name;
        bool listed;
    } cases[] = {
        {"ready.mp4", true},
        {"stream-video.mp4", true},
        {"stream-video.mp4.zevpart", true},
        {"Clip [abc123].mp4.part", true},
        {"Clip [abc123].webm.YTDL", true},
        {"Clip [abc123].mp4.zevpart", true},
        {"Clip [abc123].mp4.part-Frag12", true},
        {"Clip [abc123].f137.mp4", true},
        {"Clip [abc123].mp4", false},
        {"Clip [abc123].fx37.mp4", false},
        {"Other [zzz999].mp4.part", false},
        {"Other [zzz999].f137.mp4", false},
        {"notes.txt", false},
    };
    QStringList expected;
    for (const auto& c : cases) {
        const QString path = Downloads + u'/' + QString::fromUtf8(c.name);
        Write(path, c.name);
        if (c.listed) expected.append(path);
    }
    // Neither of these may be listed: the first lies in a subfolder of the download folder, the
    // second is a symbolic link, although both names would match.
    Write(Downloads + QStringLiteral("/sub/Clip [abc123].mp4.part"), "deeper");
    ASSERT_EQ(::symlink("ready.mp4", QFile::encodeName(Downloads + QStringLiteral("/Link [abc123].part")).constData()), 0);

    QStringList files = TemporaryStorage::Files(r);
    // The order of the listing is not part of what is tested, so both lists are sorted.
    files.sort();
    expected.sort();
    EXPECT_EQ(files, expected);

    // The files are still there; the kind alone makes the list empty.
    r.Kind = DownloadKind::Torrent;
    EXPECT_TRUE(TemporaryStorage::Files(r).isEmpty());
}

TEST_F(TemporaryStorageTest, PrepareMovesPartialDataBothWays)
{
    DownloadItem item(HttpRecord());
    const QString direct = Downloads + QStringLiteral("/file.bin.zevpart");
    // 13 bytes times 100000 make 1.3 MB, enough for a cut or mixed-up move to show in the
    // comparison.
    const QByteArray data = QByteArray("partial data ").repeated(100000);
    Write(direct, data);
    const QString workspace = TemporaryStorage::Workspace(Temp, Id);

    int saves = 0;
    QString savedPlace;
    const auto save = [&] {
        ++saves;
        // Reads the record at the moment of saving, so savedPlace proves that WorkingFolder was
        // already changed when save was called. The callback takes the item's lock itself.
        std::lock_guard guard(item.Lock);
        savedPlace = item.Record.WorkingFolder.value_or(QStringLiteral("<direct>"));
    };

    // Direct write off: into the workspace.
    TemporaryStorage::PrepareAsync(item, Temp, save, {});
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(savedPlace, workspace);
    EXPECT_EQ(Read(workspace + QStringLiteral("/file.bin.zevpart")), data);
    // The old file must be gone after a successful save, or the next move would meet it again.
    EXPECT_FALSE(QFile::exists(direct));
    EXPECT_EQ(TemporaryStorage::PartPath(item.Record), workspace + QStringLiteral("/file.bin.zevpart"));

    // Already in place: nothing to do, no save.
    TemporaryStorage::PrepareAsync(item, Temp, save, {});
    EXPECT_EQ(saves, 1);

    // Direct write on again: back out, the empty workspace removed.
    TemporaryStorage::PrepareAsync(item, QString(), save, {});
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(savedPlace, QStringLiteral("<direct>"));
    // No value stands for the download folder itself, not for a workspace with an empty path.
    EXPECT_FALSE(item.Record.WorkingFolder.has_value());
    EXPECT_EQ(Read(direct), data);
    EXPECT_FALSE(QFileInfo::exists(workspace));
    EXPECT_TRUE(MoveLeftovers(Env.Root()).isEmpty());
}

TEST_F(TemporaryStorageTest, PrepareKeepsTheOldPlaceOnConflictOrFailedSave)
{
    DownloadItem item(HttpRecord());
    const QString direct = Downloads + QStringLiteral("/file.bin.zevpart");
    const QString workspace = TemporaryStorage::Workspace(Temp, Id);
    const QString moved = workspace + QStringLiteral("/file.bin.zevpart");
    Write(direct, "mine");
    const auto noSave = [] {};

    // A different file of the same name in the target stops the move.
    Write(moved, "someone else's");
    // Contents decide here: "mine" and "someone else's" differ, so the move stops before the
    // record or either file is changed.
    EXPECT_EQ(MessageOf([&] { TemporaryStorage::PrepareAsync(item, Temp, noSave, {}); }),
              L::F("A different temporary file already exists:\n{0}", moved));
    EXPECT_FALSE(item.Record.WorkingFolder.has_value());
    EXPECT_EQ(Read(direct), QByteArray("mine"));
    EXPECT_EQ(Read(moved), QByteArray("someone else's"));

    // A failing save puts the old place back and deletes nothing; the
    // complete copy stays and is recognised as identical next time.
    QFile::remove(moved);
    // Fails after the copy is complete, the point at which the old file would otherwise be
    // deleted. Both places then hold "mine", and the record must name the old one again.
    const auto failingSave = [] { throw IoError(QStringLiteral("disk gone")); };
    EXPECT_EQ(MessageOf([&] { TemporaryStorage::PrepareAsync(item, Temp, failingSave, {}); }), QStringLiteral("disk gone"));
    EXPECT_FALSE(item.Record.WorkingFolder.has_value());
    EXPECT_EQ(Read(direct), QByteArray("mine"));
    EXPECT_EQ(Read(moved), QByteArray("mine"));

    // Both copies are still identical here, so this call could succeed at once; a stop requested
    // beforehand must win all the same and leave the record unchanged.
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(TemporaryStorage::PrepareAsync(item, Temp, noSave, cancelled.get_token()), OperationCanceled);
    EXPECT_FALSE(item.Record.WorkingFolder.has_value());

    // The retry finds the equal copy from the failed save, accepts it instead of reporting a
    // conflict, and now removes the old file.
    TemporaryStorage::PrepareAsync(item, Temp, noSave, {});
    EXPECT_EQ(item.Record.WorkingFolder, workspace);
    EXPECT_EQ(Read(moved), QByteArray("mine"));
    EXPECT_FALSE(QFile::exists(direct));
}

TEST_F(TemporaryStorageTest, PrepareMovesAWorkspaceWithItsSubfoldersButNotLinksOrOthers)
{
    DownloadRecord r;
    r.Id = Id;
    r.Kind = DownloadKind::Media;
    r.Folder = Downloads;
    // No ready name or streams are set, so the files can be found by this id alone. That is what
    // keeps the zzz999 file of another download in the shared folder.
    r.MediaId = QStringLiteral("abc123");
    DownloadItem item(r);
    Write(Downloads + QStringLiteral("/Clip [abc123].mp4.part"), "ours");
    Write(Downloads + QStringLiteral("/Other [zzz999].mp4.part"), "theirs");

    TemporaryStorage::PrepareAsync(item, Temp, [] {}, {});
    const QString workspace = TemporaryStorage::Workspace(Temp, Id);
    EXPECT_EQ(Read(workspace + QStringLiteral("/Clip [abc123].mp4.part")), QByteArray("ours"));
    EXPECT_EQ(Read(Downloads + QStringLiteral("/Other [zzz999].mp4.part")), QByteArray("theirs"));
    EXPECT_FALSE(QFile::exists(workspace + QStringLiteral("/Other [zzz999].mp4.part")));

    // Everything under a workspace goes along, except symbolic links.
    Write(workspace + QStringLiteral("/frags/.hidden-1"), "frag");
    const QString secret = Env.MakeDir(QStringLiteral("secret")) + QStringLiteral("/key");
    Write(secret, "secret");
    ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(),
                        QFile::encodeName(workspace + QStringLiteral("/link")).constData()), 0);
    // On the way out the workspace belongs to this download, so its files go along without
    // matching the id: "frags/.hidden-1" is hidden, in a subfolder and still moved.
    TemporaryStorage::PrepareAsync(item, QString(), [] {}, {});
    EXPECT_EQ(Read(Downloads + QStringLiteral("/frags/.hidden-1")), QByteArray("frag"));
    EXPECT_EQ(Read(Downloads + QStringLiteral("/Clip [abc123].mp4.part")), QByteArray("ours"));
    // The link must not arrive as a link or as a copy of what it points to; the secret file itself
    // stays as it was.
    EXPECT_FALSE(QFileInfo::exists(Downloads + QStringLiteral("/link")));
    EXPECT_EQ(Read(secret), QByteArray("secret"));
}

TEST_F(TemporaryStorageTest, PublishNeverReplacesAnExistingFile)
{
    const struct {
        const char* name;
        TemporaryStorage::Steps steps;
        int renames;  // calls of the injected rename step per publish
        int links;
    } cases[] = {
        {"exclusive rename", {}, 0, 0},
        {"no exclusive rename: hard link", {&RenameUnsupported, &LinkCounted}, 1, 1},
        {"no hard links either: exclusive claim", {&RenameUnsupported, &LinkUnsupported}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = Temp + QStringLiteral("/done.zevpart");
        const QString destination = Downloads + QStringLiteral("/new/done.bin");
        // Left over from the previous case. In the first one the folder "new" doesn't exist at
        // all, and publishing has to create it.
        QFile::remove(destination);
        Write(source, "finished");

        RenameCalls = 0;
        LinkCalls = 0;
        TemporaryStorage::PublishAsync(source, destination, {}, c.steps);
        EXPECT_EQ(Read(destination), QByteArray("finished"));
        EXPECT_FALSE(QFile::exists(source));
        // With no injected steps the counters stay at 0. In the other cases one refused rename
        // leads to one link attempt, and if that is refused too, the file must still arrive.
        EXPECT_EQ(RenameCalls, c.renames);
        EXPECT_EQ(LinkCalls, c.links);

        Write(source, "second");
        // The refusal has to hold on the fallback paths too, where no exclusive rename protects
        // the destination. The source keeps its new content, so nothing is lost and the caller can
        // choose another name.
        EXPECT_EQ(CodeOf([&] { TemporaryStorage::PublishAsync(source, destination, {}, c.steps); }), EEXIST);
        EXPECT_EQ(Read(destination), QByteArray("finished"));
        EXPECT_EQ(Read(source), QByteArray("second"));
    }
    // The same path is already published.
    EXPECT_NO_THROW(TemporaryStorage::PublishAsync(Temp + QStringLiteral("/done.zevpart"),
                                                   Temp + QStringLiteral("/./done.zevpart"), {}));
}

TEST_F(TemporaryStorageTest, PublishAcrossDevicesCopiesSafely)
{
    const TemporaryStorage::Steps steps{&RenameAcrossDevices, nullptr};
    const QString source = Temp + QStringLiteral("/big.zevpart");
    const QString destination = Downloads + QStringLiteral("/big.bin");
    // 16 bytes times 300000 make 4.8 MB.
    const QByteArray data = QByteArray("0123456789abcdef").repeated(300000);  // several copy blocks
    Write(source, data);

    TemporaryStorage::PublishAsync(source, destination, {}, steps);
    EXPECT_EQ(Read(destination), data);
    // A copy across devices must still act like a move: the source goes once the destination is
    // complete.
    EXPECT_FALSE(QFile::exists(source));
    EXPECT_TRUE(MoveLeftovers(Env.Root()).isEmpty());

    // An existing destination stays as it is; the source and no copy remain.
    Write(source, "other");
    // The existing destination is met on the copy path here, so the ".zevmove-" file must be
    // cleared away on failure as well.
    EXPECT_EQ(CodeOf([&] { TemporaryStorage::PublishAsync(source, destination, {}, steps); }), EEXIST);
    EXPECT_EQ(Read(destination), data);
    EXPECT_EQ(Read(source), QByteArray("other"));
    EXPECT_TRUE(MoveLeftovers(Env.Root()).isEmpty());
}

TEST_F(TemporaryStorageTest, CopySafelyLeavesNoTemporaryCopy)
{
    const QString source = Temp + QStringLiteral("/src");
    const QString destination = Downloads + QStringLiteral("/deep/dst");
    Write(source, "new");

    std::stop_source cancelled;
    cancelled.request_stop();
    // Cancelled from the start: neither the destination nor, by the check at the end of the test,
    // a temporary copy may remain.
    EXPECT_THROW(TemporaryStorage::CopySafelyAsync(source, destination, false, cancelled.get_token()), OperationCanceled);
    EXPECT_FALSE(QFile::exists(destination));
    EXPECT_EQ(CodeOf([&] { TemporaryStorage::CopySafelyAsync(Temp + QStringLiteral("/missing"), destination, false, {}); }),
              ENOENT);

    Write(destination, "old");
    EXPECT_EQ(CodeOf([&] { TemporaryStorage::CopySafelyAsync(source, destination, false, {}); }), EEXIST);
    EXPECT_EQ(Read(destination), QByteArray("old"));
    // The third argument permits replacing: the same call with false has just failed with EEXIST.
    // Unlike publishing, copying keeps the source.
    TemporaryStorage::CopySafelyAsync(source, destination, true, {});
    EXPECT_EQ(Read(destination), QByteArray("new"));
    EXPECT_EQ(Read(source), QByteArray("new"));

    // A name near the 255-byte limit still has room for the temporary copy.
    const QString longName = Downloads + u'/' + QString(125, QChar(0xe9));
    TemporaryStorage::CopySafelyAsync(source, longName, false, {});
    EXPECT_EQ(Read(longName), QByteArray("new"));
    EXPECT_TRUE(MoveLeftovers(Env.Root()).isEmpty());
}

TEST_F(TemporaryStorageTest, CleanupRemovesOnlyAnEmptyWorkspace)
{
    DownloadRecord r = HttpRecord();
    r.WorkingFolder = TemporaryStorage::Workspace(Temp, Id);
    // Writing the file also creates the workspace folder, which then isn't empty and has to
    // survive the first cleanup.
    Write(*r.WorkingFolder + QStringLiteral("/keep"), "x");
    TemporaryStorage::CleanupEmptyWorkspace(r);
    EXPECT_TRUE(QFileInfo(*r.WorkingFolder).isDir());
    QFile::remove(*r.WorkingFolder + QStringLiteral("/keep"));
    TemporaryStorage::CleanupEmptyWorkspace(r);
    EXPECT_FALSE(QFileInfo::exists(*r.WorkingFolder));
    // The folder is already gone; a repeated cleanup must be harmless.
    EXPECT_NO_THROW(TemporaryStorage::CleanupEmptyWorkspace(r));

    // Not a workspace: never touched.
    const QString plain = Env.MakeDir(QStringLiteral("plain"));
    // This folder is empty, so it would be removed if emptiness alone decided. It is kept because
    // its path doesn't have the form of the record's workspace.
    r.WorkingFolder = plain;
    TemporaryStorage::CleanupEmptyWorkspace(r);
    EXPECT_TRUE(QFileInfo(plain).isDir());
}
