// The blocks that hold transfers' large buffers: reuse, giving memory back,
// the heap beside them, and curl's and the early body's use of them.

#include "HttpTestFixture.h"

#include "core/engine/http/BlockCache.h"
#include "core/engine/http/CappedSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

constexpr std::size_t Block = 2 * BlockCache::LeastBlockBytes;

// Whether every page of [p, p + n) is in memory.
bool Resident(const void* p, std::size_t n)
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((n + page - 1) / page);
    if (::mincore(const_cast<void*>(p), n, pages.data()) != 0) return false;
    for (unsigned char v : pages)
        if (!(v & 1)) return false;
    return true;
}

std::string Pattern(std::size_t n, char seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 % 251);
    return s;
}

} // namespace

TEST(BlockCache, BlocksAreReusedWhileKeptAndGivenBackToTheSystemBeyond)
{
    BlockCache cache(Block, 3, 1);
    char* a = static_cast<char*>(cache.Malloc(Block));
    char* b = static_cast<char*>(cache.Malloc(Block / 2 + 1));
    char* c = static_cast<char*>(cache.Malloc(Block));
    ASSERT_TRUE(cache.Owns(a) && cache.Owns(b) && cache.Owns(c));
    EXPECT_EQ(cache.InUse(), 3u);
    // Every slot in use: the heap serves, and frees go where they came from.
    void* d = cache.Malloc(Block);
    EXPECT_FALSE(cache.Owns(d));
    cache.Free(d);
    for (char* p : {a, b, c}) std::memset(p, 1, Block);

    cache.Free(a);
    cache.Free(b);
    // One is kept, the one given back last; the older one's pages are gone.
    EXPECT_TRUE(Resident(b, Block));
    EXPECT_FALSE(Resident(a, Block));
    EXPECT_EQ(cache.InUse(), 1u);
    EXPECT_EQ(cache.Malloc(Block), b) << "the block still in memory comes first";
    char* again = static_cast<char*>(cache.Malloc(Block));
    EXPECT_EQ(again, a);
    EXPECT_EQ(again[0], 0) << "a block given back to the system reads as zeros";

    cache.Free(again);
    cache.Free(b);
    EXPECT_TRUE(Resident(b, Block));
    cache.Cool();
    EXPECT_FALSE(Resident(b, Block));
    EXPECT_FALSE(cache.HasWarm());
    cache.Free(c);
    EXPECT_EQ(cache.InUse(), 0u);
}

TEST(BlockCache, StandsInForTheHeapsFunctions)
{
    BlockCache cache(Block, 2, 2);
    // Only a malloc from the least block size to the block's own comes from a block.
    for (const std::size_t n : {std::size_t(1), BlockCache::LeastBlockBytes - 1, Block + 1}) {
        void* p = cache.Malloc(n);
        EXPECT_FALSE(cache.Owns(p)) << n;
        cache.Free(p);
    }
    cache.Free(nullptr);

    // A block that grows past its size moves to the heap with its bytes.
    const std::string bytes = Pattern(Block, 3);
    char* p = static_cast<char*>(cache.Malloc(Block));
    ASSERT_TRUE(cache.Owns(p));
    std::memcpy(p, bytes.data(), Block);
    EXPECT_EQ(cache.Realloc(p, Block / 2), p);
    char* moved = static_cast<char*>(cache.Realloc(p, 3 * Block));
    ASSERT_NE(moved, nullptr);
    EXPECT_FALSE(cache.Owns(moved));
    EXPECT_EQ(std::string(moved, Block), bytes);
    EXPECT_EQ(cache.InUse(), 0u);
    // What grows by realloc stays on the heap, whatever its size.
    char* grown = static_cast<char*>(cache.Realloc(nullptr, Block));
    EXPECT_FALSE(cache.Owns(grown));
    grown = static_cast<char*>(cache.Realloc(grown, Block));
    EXPECT_FALSE(cache.Owns(grown));
    cache.Free(grown);
    cache.Free(moved);

    auto* zeros = static_cast<unsigned char*>(BlockCache::Calloc(4, Block));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(zeros[0] | zeros[4 * Block - 1], 0);
    cache.Free(zeros);
    char* copy = BlockCache::Strdup("text");
    EXPECT_STREQ(copy, "text");
    cache.Free(copy);
}

TEST(BlockCache, ABufferKeepsItsBytesAsItMovesBetweenHeapAndBlock)
{
    struct Case {
        const char* name;
        std::size_t blocks;
        std::size_t piece;
        std::size_t total;
    };
    const Case cases[] = {
        {"small pieces into a block, then past it", 1, 1000, Block + 5000},
        {"one piece larger than a block", 1, Block + 1, Block + 1},
        {"no free block: the heap throughout", 0, 4096, 3 * Block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockCache cache(Block, c.blocks, 1);
        BlockBuffer buffer(cache);
        const std::string want = Pattern(c.total, 5);
        bool wasBlock = false;
        for (std::size_t at = 0; at < c.total; at += c.piece) {
            const std::size_t n = std::min(c.piece, c.total - at);
            ASSERT_TRUE(buffer.Append(want.data() + at, n));
            wasBlock = wasBlock || cache.Owns(buffer.Data());
            ASSERT_EQ(std::string(buffer.Data(), buffer.Size()), want.substr(0, at + n));
        }
        EXPECT_EQ(wasBlock, c.blocks > 0 && c.piece < Block);
        EXPECT_FALSE(cache.Owns(buffer.Data())) << "past a block's size the bytes are on the heap";
        EXPECT_EQ(cache.InUse(), 0u);

        BlockBuffer taken(cache);
        taken = std::move(buffer);
        EXPECT_EQ(taken.Size(), c.total);
        EXPECT_TRUE(buffer.Empty());
        ASSERT_TRUE(buffer.Reserve(Block));
        EXPECT_EQ(cache.Owns(buffer.Data()), c.blocks > 0);
        buffer.Clear();
        EXPECT_EQ(cache.InUse(), 0u);
    }
}

using BlockCacheTransfers = HttpEngineTest;

TEST_F(BlockCacheTransfers, CurlsReceiveBufferAndABodyReadAheadUseBlocks)
{
    // A body that fits the read-ahead share gets a block beside curl's
    // receive buffer; one that does not is not read ahead. Each answer is
    // held after its first bytes, so both are counted while the transfer is
    // still under way. All go back once the body is read.
    const QByteArray small = PatternBytes(300'000, 2);
    const QByteArray large = PatternBytes(1'500'000, 3);
    FaultHttpServer server;
    FaultGate* gate = nullptr;
    const auto serve = [&](const QByteArray& body) {
        return [&server, &gate, &body](const RecordedRequest& r, FaultConnection& c) {
            ServeOptions o;
            o.Gate = gate;
            ServeBytes(r, c, body, o);
        };
    };
    server.Route("/small", serve(small));
    server.Route("/large", serve(large));
    BlockCache& cache = BlockCache::Transfers();
    struct Case {
        const char* path;
        const QByteArray& body;
        std::size_t blocks;
    };
    for (const Case& c : {Case{"/small", small, 2}, Case{"/large", large, 1}}) {
        SCOPED_TRACE(c.path);
        FaultGate held(server, 64 * 1024);
        gate = &held;
        const std::size_t before = cache.InUse();
        HttpRequest request = HttpDownloader::NewRequest({server.Url(QString::fromLatin1(c.path))});
        request.PrefetchBytes = HttpDownloader::ProbeBodyInMemory;
        auto response = Client.Send(request, {}, Client.Timeouts().Read);
        ASSERT_EQ(response->Status(), 200);
        ASSERT_TRUE(held.WaitReached());
        // The read-ahead block is taken when the first body bytes come in.
        EXPECT_TRUE(WaitUntil([&] { return cache.InUse() == before + c.blocks; })) << cache.InUse();
        held.Open();
        CappedSink sink(4 << 20);
        EXPECT_EQ(response->ReadBody(sink, {}, Client.Timeouts().Read), BodyEnd::Complete);
        EXPECT_EQ(sink.Body, c.body);
        EXPECT_TRUE(WaitUntil([&] { return cache.InUse() == before; })) << cache.InUse();
    }
}
