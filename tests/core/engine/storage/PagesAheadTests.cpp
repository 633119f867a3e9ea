#include "core/engine/storage/PagesAhead.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

using namespace Tarnfetch::Core;

namespace {

// A file in /dev/shm, removed at the end; -1 where that is no memory file system.
struct MemoryFile {
    int fd = -1;
    char path[64] = "/dev/shm/tarnfetch-pages-XXXXXX";
    MemoryFile()
    {
        struct statfs fs {};
        if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) return;
        fd = ::mkstemp(path);
    }
    ~MemoryFile()
    {
        if (fd < 0) return;
        ::close(fd);
        ::unlink(path);
    }
    qint64 Made() const
    {
        struct stat st {};
        ::fstat(fd, &st);
        return qint64(st.st_blocks) * 512;
    }
};

// Waits until at least bytes of the file's pages are made.
void WaitMade(const MemoryFile& file, qint64 bytes)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (file.Made() < bytes && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

// Fast writes get their pages made a window ahead of them, never further,
// up to the end of their range; the file's length is the writes' to set.
TEST(PagesAheadTest, FastWritesGetTheWindowAheadMadeUpToTheEnd)
{
    MemoryFile file;
    if (file.fd < 0) GTEST_SKIP() << "no memory file system at /dev/shm";
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    constexpr qint64 Start = PagesAhead::Sample;
    constexpr qint64 End = Start + PagesAhead::Window + PagesAhead::Window / 2 + 12345;
    std::optional<PagesAhead> ahead;
    // Nothing is written: a sample's bytes come as fast as two calls. A try
    // slowed by a busy machine is made again.
    for (int attempt = 0; attempt < 16 && !(ahead && ahead->Running()); ++attempt) {
        ahead.emplace(file.fd, 0, End);
        ahead->Reached(Start);
    }
    ASSERT_TRUE(ahead->Running());
    WaitMade(file, PagesAhead::Window);
    EXPECT_EQ(file.Made(), PagesAhead::Window);

    ahead->Reached(Start + PagesAhead::Window);
    const qint64 rest = (End + page - 1) / page * page - Start;
    WaitMade(file, rest);
    ahead.reset();
    EXPECT_EQ(file.Made(), rest);
    struct stat st {};
    ASSERT_EQ(::fstat(file.fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
}
