/*
 * Runs PartFile on real files in a temporary folder and checks reserving, truncating, writing at
 * offsets and the error codes it reports. Results are read back from outside the object, with stat
 * or a second QFile. Failures are provoked by a replaced allocation call, planted symbolic links
 * and a lowered file size limit. Umask, signal handler and size limit belong to the whole process,
 * so the tests that change them put them back.
 */
#include "core/engine/storage/PartFile.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "support/TempHome.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Tarnfetch;
using namespace Tarnfetch::Core;
using Tarnfetch::Testing::TempHomeTest;

namespace {

class PartFileTest : public TempHomeTest {
protected:
    QString Folder = Env.MakeDir(QStringLiteral("dl"));
    QString PathOf(const char* name) const { return Folder + u'/' + QString::fromUtf8(name); }

    static QByteArray Read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void Write(const QString& path, const QByteArray& data)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    // Turns the outcome into a number: the IoError's code, or 0 when the action returns normally.
    // A test expecting an errno therefore also fails if nothing is thrown; exceptions of other
    // types pass through.
    static int ErrorCodeOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const IoError& e) {
            return e.Code();
        }
        return 0;
    }
};

} // namespace

TEST_F(PartFileTest, NewFileIsReservedButEmpty)
{
    // A mask of 027 takes write from the group and everything from others: 0666 & ~027 is 0640,
    // the mode checked below. The constructor has to run before the old mask is restored, since
    // the mask applies at creation.
    const mode_t old = ::umask(027);
    const QString path = PathOf("a.bin.zevpart");
    PartFile file(path, PartFile::Mode::OpenOrCreate);
    ::umask(old);
    EXPECT_TRUE(file.Created());
    file.Reserve(8 * 1024 * 1024);
    EXPECT_EQ(file.Size(), 0);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    file.Truncate(100);
    // Two bytes at offset 98 end exactly at 100, so the write must not change the size. The 98
    // bytes before it were never written and read back as zeros.
    file.WriteAt(98, "xy", 2);
    file.Flush();
    EXPECT_EQ(file.Size(), 100);
    file.Close();
    EXPECT_EQ(Read(path), QByteArray(98, '\0') + "xy");
}

TEST_F(PartFileTest, ExistingFileIsKeptOrTruncated)
{
    const QString path = PathOf("b.zevpart");
    Write(path, "resume me");
    {
        PartFile file(path, PartFile::Mode::OpenOrCreate);
        EXPECT_FALSE(file.Created());
        EXPECT_EQ(file.Size(), 9);
        file.Reserve(1 << 20);
        EXPECT_EQ(file.Size(), 9);
    }
    EXPECT_EQ(Read(path), QByteArray("resume me"));
    {
        PartFile file(path, PartFile::Mode::Truncate, PartFile::Access::Sequential);
        // Created() is true although the file was there before: in this mode nothing of the old
        // content is kept.
        EXPECT_TRUE(file.Created());
        EXPECT_EQ(file.Size(), 0);
    }
}

// A file system that runs out of space midway: half the blocks are
// allocated, then the call fails as ext4 does.
int AllocateHalfThenFail(int fd, int mode, off_t offset, off_t length)
{
    // Really allocates, so that there are blocks to give back: of the 16 MiB asked for below, 8
    // MiB are taken before the failure is reported.
    if (::fallocate(fd, mode, offset, length / 2) != 0) return -1;
    errno = ENOSPC;
    return -1;
}

TEST_F(PartFileTest, AFailedReservationGivesItsBlocksBack)
{
    const QString path = PathOf("full.zevpart");
    // An empty file and one with content: giving blocks back must not cut into the 10000 bytes
    // already there, which end partway through a 4096-byte block.
    for (const QByteArray& before : {QByteArray(), QByteArray(10000, 'k')}) {
        SCOPED_TRACE(before.size());
        Write(path, before);
        PartFile file(path, PartFile::Mode::OpenOrCreate);
        struct stat st {};
        ASSERT_EQ(::fstat(file.Descriptor(), &st), 0);
        const blkcnt_t blocksBefore = st.st_blocks;
        // Also a probe for support. It comes after blocksBefore is taken, so in the empty file the
        // block reserved here has to be gone at the check as well.
        if (::fallocate(file.Descriptor(), FALLOC_FL_KEEP_SIZE, 0, 4096) != 0 && errno == EOPNOTSUPP)
            GTEST_SKIP() << "no reservations on this file system";
        EXPECT_EQ(ErrorCodeOf([&] { file.Reserve(16 * 1024 * 1024, &AllocateHalfThenFail); }), ENOSPC);
        ASSERT_EQ(::fstat(file.Descriptor(), &st), 0);
        EXPECT_LE(st.st_blocks, blocksBefore);
        EXPECT_EQ(file.Size(), before.size());
        file.Close();
        EXPECT_EQ(Read(path), before);
    }
}

TEST_F(PartFileTest, RefusesAPlantedSymbolicLink)
{
    const QString victim = PathOf("victim");
    Write(victim, "precious");
    const QString missing = PathOf("would-be-created");
    // An existing target could be overwritten through the link, a missing one created through it,
    // so both are tried in both modes.
    for (const auto& target : {victim, missing}) {
        for (const auto mode : {PartFile::Mode::OpenOrCreate, PartFile::Mode::Truncate}) {
            const QString link = PathOf("planted.zevpart");
            // Removes the link of the previous round, not its target; symlink() would fail with
            // EEXIST otherwise.
            QFile::remove(link);
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
            EXPECT_EQ(ErrorCodeOf([&] { PartFile file(link, mode); }), ELOOP) << target.toStdString();
        }
    }
    EXPECT_EQ(Read(victim), QByteArray("precious"));
    EXPECT_FALSE(QFile::exists(missing));
}

TEST_F(PartFileTest, ReportsSystemErrors)
{
    EXPECT_EQ(ErrorCodeOf([&] { PartFile file(PathOf("no/such/folder/x"), PartFile::Mode::OpenOrCreate); }), ENOENT);

    // A file system's size limit (FAT32's 4 GiB) gives EFBIG; a file size
    // limit on the process plays it here.
    PartFile file(PathOf("big.zevpart"), PartFile::Mode::OpenOrCreate);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the system call fail with
    // EFBIG instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The hard limit stays as it was, so the soft one can be raised again without privileges.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // With the limit at 1 MiB, offset 1 << 20 is the first byte beyond it, so not even a partial
    // write is possible; the truncation asks for 2 MiB.
    const std::function<void()> tooLarge[] = {
        [&] { file.WriteAt(1 << 20, "x", 1); },
        [&] { file.Truncate(2 << 20); },
    };
    for (const auto& action : tooLarge) {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(e.Code(), EFBIG);
            EXPECT_EQ(e.Message(), L::T("The file is too large for the file system of the download folder."));
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
}

TEST_F(PartFileTest, ConcurrentWritersShareOneDescriptor)
{
    constexpr int Writers = 8;
    constexpr int Blocks = 64;
    constexpr int BlockSize = 4096;
    const QString path = PathOf("shared.zevpart");
    PartFile file(path, PartFile::Mode::OpenOrCreate);
    file.Truncate(qint64(Writers) * Blocks * BlockSize);
    {
        // The jthreads join when the vector is destroyed, so the writers are done before Flush and
        // Close.
        std::vector<std::jthread> threads;
        for (int w = 0; w < Writers; ++w)
            threads.emplace_back([&file, w] {
                const QByteArray block(BlockSize, char('a' + w));
                // Interleaved blocks: writer w owns every Writers-th block.
                for (int b = 0; b < Blocks; ++b)
                    file.WriteAt(qint64(b * Writers + w) * BlockSize, block.constData(), BlockSize);
            });
    }
    file.Flush();
    file.Close();
    const QByteArray data = Read(path);
    ASSERT_EQ(data.size(), Writers * Blocks * BlockSize);
    // Block i belongs to writer i % 8: block 10 is b = 1, w = 2 and must be filled with 'c'. A
    // write at a wrong offset shows as a wrong letter.
    for (int i = 0; i < Writers * Blocks; ++i)
        ASSERT_EQ(data.mid(qsizetype(i) * BlockSize, BlockSize), QByteArray(BlockSize, char('a' + i % Writers))) << i;
}
