// The download list: loading, saving, adding, categories and tags. The list
// is written by the manager's writer thread, hence the suite names.

#include "ManagerTestKit.h"

#include "core/engine/ItemArena.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QFileInfo>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace Tarnfetch::Testing {
namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

DownloadRecord Rec(const char* id, DownloadKind kind, DownloadStatus status, const QString& folder,
                   const char* name)
{
    DownloadRecord r;
    if (id) r.Id = S(id);
    r.Kind = kind;
    r.Status = status;
    r.Url = S("https://example.org/") + S(name);
    r.Folder = folder;
    r.FileName = S(name);
    return r;
}

class DownloadListConcurrency : public ManagerTest {};

TEST_F(DownloadListConcurrency, CutOffFileIsKeptAsBadAndReplacedByTheFirstSave)
{
    const QByteArray broken = "[{\"Id\":\"abc\",\"Kind\":";
    WriteList(broken);
    auto& m = Make();
    m.Load();
    EXPECT_TRUE(m.Items().isEmpty());
    QFile bad(AppPaths::DownloadsFile() + S(".bad"));
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    EXPECT_EQ(bad.readAll(), broken);

    m.Save();
    EXPECT_TRUE(m.WaitForSaves(EventBound));
    QFile list(AppPaths::DownloadsFile());
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    const auto parsed = JsonContext::DeserializeDownloadRecords(list.readAll());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->isEmpty());
}

TEST_F(DownloadListConcurrency, ReplacedCharactersLoadButKeepTheOriginalAsBad)
{
    const struct {
        const char* name;
        QByteArray list;
        bool keptAsBad;
    } cases[] = {
        {"invalid UTF-8", "[{\"Id\":\"a\",\"FileName\":\"caf\xE9.bin\"}]", true},
        {"lone surrogate escape", "[{\"Id\":\"a\",\"FileName\":\"\\ud800.bin\"}]", true},
        {"surrogate pair and a real U+FFFD", "[{\"Id\":\"a\",\"FileName\":\"\\ud83d\\ude00\xEF\xBF\xBD.bin\"}]", false},
    };
    const QString bad = AppPaths::DownloadsFile() + S(".bad");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(bad);
        WriteList(c.list);
        auto& m = Make();
        m.Load();
        ASSERT_EQ(m.Items().size(), 1);
        EXPECT_TRUE(m.Items()[0]->Record.FileName->endsWith(S(".bin")));
        QFile copy(bad);
        EXPECT_EQ(copy.open(QIODevice::ReadOnly), c.keptAsBad);
        if (c.keptAsBad) {
            EXPECT_EQ(copy.readAll(), c.list);
        }
    }
}

TEST_F(DownloadListConcurrency, LoadTurnsRunningStatusesAndReservesUnfinishedHttpNames)
{
    for (bool autoResume : {true, false}) {
        SCOPED_TRACE(autoResume);
        Settings.AutoResume = autoResume;
        const QString folder = Env.MakeDir(autoResume ? S("a") : S("b"));
        WriteList(JsonContext::Serialize(QList<DownloadRecord>{
            Rec("1", DownloadKind::Http, DownloadStatus::Downloading, folder, "running.bin"),
            Rec("", DownloadKind::Http, DownloadStatus::Queued, folder, "noid.bin"),
            Rec(nullptr, DownloadKind::Http, DownloadStatus::Queued, folder, "nullid.bin"),
            Rec("2", DownloadKind::Http, DownloadStatus::Completed, folder, "done.bin"),
            Rec("3", DownloadKind::Http, DownloadStatus::Error, folder, "failed.bin"),
            Rec("4", DownloadKind::Media, DownloadStatus::Paused, folder, "clip.mp4"),
        }));
        auto& m = Make();
        m.Load();
        ASSERT_EQ(m.Items().size(), 4);
        EXPECT_EQ(m.Items()[0]->Status(), autoResume ? DownloadStatus::Queued : DownloadStatus::Paused);
        EXPECT_EQ(m.Items()[1]->Status(), DownloadStatus::Completed);
        EXPECT_EQ(m.Items()[2]->Status(), DownloadStatus::Error);
        EXPECT_TRUE(FileNames::IsReserved(folder, S("running.bin")));
        EXPECT_TRUE(FileNames::IsReserved(folder, S("failed.bin")));
        EXPECT_FALSE(FileNames::IsReserved(folder, S("done.bin")));
        EXPECT_FALSE(FileNames::IsReserved(folder, S("clip.mp4")));

        // The records without an id are gone from the next save.
        m.Save();
        EXPECT_EQ(Saved().size(), 4);
        WebUi.reset();
        Manager.reset();
    }
}

TEST_F(DownloadListConcurrency, SaveWritesTheLiveByteCounter)
{
    auto& m = Make();
    const auto item = Add(S("https://example.org/file.bin"), false);
    item->Record.Downloaded = 10;
    item->Downloaded.store(12345);
    m.Save();
    const auto saved = Saved();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].Downloaded, 12345);
    EXPECT_EQ(saved[0].Id, item->Record.Id);
}

TEST_F(DownloadListConcurrency, AddClassifiesAndCleansLinks)
{
    auto& m = Make();
    const auto quoted = Add(S("  \"https://example.org/a%20b/file.zip\"  "), false);
    EXPECT_EQ(quoted->Record.Url, S("https://example.org/a%20b/file.zip"));
    EXPECT_EQ(quoted->Record.Kind, DownloadKind::Http);
    EXPECT_FALSE(quoted->Record.FileName.has_value());  // the first probe names it
    EXPECT_EQ(quoted->Status(), DownloadStatus::Paused);
    EXPECT_EQ(quoted->Record.Connections, 8);
    EXPECT_EQ(quoted->Record.Id->size(), 32);
    EXPECT_EQ(quoted->Record.Folder, Downloads);

    // Mirror hosts come back to X; a page the tool may take becomes media with the title as its name.
    LinkRequest page;
    page.Url = S("https://fxtwitter.com/u/status/1");
    page.Title = S("  A title ");
    AddOptions clip;
    clip.FileName = S("my: clip");
    clip.Start = false;
    clip.SubtitleLanguages = S("vi");
    clip.IncludeAutomaticSubtitles = true;
    const auto media = BlockOn(m.AddAsync(page, clip));
    EXPECT_EQ(media->Record.Kind, DownloadKind::Media);
    EXPECT_EQ(media->Record.Url, S("https://x.com/u/status/1"));
    EXPECT_EQ(media->Record.FileName, S("A title"));
    EXPECT_EQ(media->Record.CustomFileName, S("my_ clip"));
    EXPECT_EQ(media->Record.MediaQuality, S("1080"));
    EXPECT_EQ(media->Record.SubtitleLanguages, S("vi"));
    EXPECT_TRUE(media->Record.IncludeAutomaticSubtitles);
    EXPECT_FALSE(FileNames::IsReserved(Downloads, S("A title")));

    // The same page with the tool forbidden is a plain download.
    page.UseYtDlp = false;
    page.Cookies = S("a=b");
    AddOptions paused;
    paused.Start = false;
    const auto plain = BlockOn(m.AddAsync(page, paused));
    EXPECT_EQ(plain->Record.Kind, DownloadKind::Http);
    EXPECT_EQ(plain->Record.Cookies, S("a=b"));

    // Two links with one suggested name get two names.
    const auto first = Add(S("https://example.org/1"), false, S("report.pdf"));
    const auto second = Add(S("https://example.org/2"), false, S("report.pdf"));
    EXPECT_EQ(first->Record.FileName, S("report.pdf"));
    EXPECT_EQ(second->Record.FileName, S("report (1).pdf"));
    EXPECT_EQ(m.Items().size(), 5);
    EXPECT_TRUE(m.Dirty);
}

TEST_F(DownloadListConcurrency, AddRefusesBadLinksAndTorrentsLeavingTheListUnchanged)
{
    auto& m = Make();
    const struct {
        const char* Url;
        QString Message;
    } cases[] = {
        {"   ", L::T(S("Empty link."))},
        {"ftp://example.org/a.bin",
         L::F(S("Invalid link (http://, https://, magnet: or a .torrent file expected): {0}"),
              S("ftp://example.org/a.bin"))},
        {" magnet:xt=urn:btih:abc ",
         L::F(S("Invalid link (http://, https://, magnet: or a .torrent file expected): {0}"),
              S("magnet:xt=urn:btih:abc"))},
        {"MAGNET:?xt=urn:btih:abc", L::T(S("Invalid magnet link."))},
    };
    for (const auto& c : cases) {
        try {
            Add(S(c.Url));
            ADD_FAILURE() << c.Url;
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.Message(), c.Message) << c.Url;
        }
    }
    EXPECT_TRUE(m.Items().isEmpty());
}

TEST_F(DownloadListConcurrency, TagsCategoriesAndCategoryFolders)
{
    auto& m = Make();
    const auto item = Add(S("https://example.org/a.bin"), false);
    m.SetTags(item, QStringList{S("a"), S(" A "), QString(), S("  "), S("b")});
    EXPECT_EQ(item->Record.Tags, (QList<QString>{S("a"), S("b")}));
    m.SetTags(item, QStringList{S(" "), QString()});
    EXPECT_FALSE(item->Record.Tags.has_value());
    m.SetCategory(item, S("  Music "));
    EXPECT_EQ(item->Record.Category, S("Music"));
    EXPECT_FALSE(m.Dirty);
    EXPECT_EQ(Saved().value(0).Category, S("Music"));
    m.SetCategory(item, S("   "));
    EXPECT_FALSE(item->Record.Category.has_value());

    Settings.Categories = QList<DownloadCategory>{{S(" Video"), S("/v")}, {S("Music"), S(" ")},
                                                  {S("music"), S("/m")}, {S("Docs"), S("/d")}};
    EXPECT_EQ(m.ResolveCategoryFolder(S("docs")), S("/d"));
    EXPECT_EQ(m.ResolveCategoryFolder(S("music")), std::nullopt);  // the first of that name has no folder
    EXPECT_EQ(m.ResolveCategoryFolder(S("Video")), std::nullopt);
    EXPECT_EQ(m.ResolveCategoryFolder(S(" ")), std::nullopt);
}

TEST_F(DownloadListConcurrency, ALongListsItemsStayWholeWhileHeldAfterRemovalAndAfterTheManager)
{
    // Long enough for the items to share one block of memory.
    constexpr int Count = 4000;
    const QString folder = Env.MakeDir(S("long"));
    QList<DownloadRecord> records;
    for (int i = 0; i < Count; ++i) {
        const QByteArray name = "f" + QByteArray::number(i) + ".bin";
        records.append(Rec(QByteArray::number(i).constData(), DownloadKind::Http, DownloadStatus::Completed, folder,
                           name.constData()));
    }
    WriteList(JsonContext::Serialize(records));
    auto& m = Make();
    m.Load();
    ASSERT_EQ(m.Items().size(), Count);
    for (int i : {0, 1, Count / 2, Count - 1}) {
        EXPECT_EQ(m.Items()[i]->Record.Id, records[i].Id);
        EXPECT_EQ(m.Items()[i]->Record.Url, records[i].Url);
    }

    DownloadItemPtr removed = m.Items()[10];
    DownloadItemPtr kept = m.Items()[Count - 1];
    BlockOn(m.RemoveAsync(removed, false, true));
    for (int i = 0; i < 100; ++i) BlockOn(m.RemoveAsync(m.Items()[0], false, true));
    EXPECT_EQ(Saved().size(), Count - 101);

    BlockOn(m.ShutdownAsync());
    ASSERT_TRUE(m.WaitForSaves(EventBound));
    WebUi.reset();
    Manager.reset();
    // Both are written to as well as read: their memory is still theirs.
    removed->LogError(S("test"), S("after the manager"));
    kept->LogError(S("test"), S("after the manager"));
    EXPECT_EQ(removed->SnapshotRecord().FileName, S("f10.bin"));
    EXPECT_EQ(kept->SnapshotRecord().FileName, S("f3999.bin"));
    EXPECT_EQ(kept->SnapshotRecord().ErrorLog.value_or(QList<QString>{}).size(), 1);

    // The next start reads that list and its journal, and goes on appending to them.
    auto& again = Make();
    again.Load();
    ASSERT_EQ(again.Items().size(), Count - 101);
    // 10 went first, then 0 to 9 and 11 to 100.
    EXPECT_EQ(again.Items()[0]->Record.Id, S("101"));
    EXPECT_EQ(again.Items().last()->Record.Url, records.last().Url);
    const QByteArray list = [] {
        QFile f(AppPaths::DownloadsFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    again.SetCategory(again.Items()[5], S("Music"));
    const auto saved = Saved();
    ASSERT_EQ(saved.size(), Count - 101);
    EXPECT_EQ(saved[5].Category, S("Music"));
    QFile f(AppPaths::DownloadsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), list);
}

TEST_F(DownloadListConcurrency, ALongListWithoutAJournalStartsOneThatNamesIt)
{
    // Long enough to be read into the items' block; written by hand, without a journal.
    constexpr int Count = 4000;
    const QString folder = Env.MakeDir(S("long"));
    QList<DownloadRecord> records;
    for (int i = 0; i < Count; ++i)
        records.append(Rec(QByteArray::number(i).constData(), DownloadKind::Http, DownloadStatus::Paused, folder, "x.bin"));
    const QByteArray list = JsonContext::Serialize(records);
    WriteList(list);
    auto& m = Make();
    m.Load();
    ASSERT_EQ(m.Items().size(), Count);
    m.SetCategory(m.Items()[Count - 1], S("Music"));
    const auto saved = Saved();
    ASSERT_EQ(saved.size(), Count);
    EXPECT_EQ(saved.last().Category, S("Music"));
    EXPECT_EQ(saved.first().Id, S("0"));
    QFile f(AppPaths::DownloadsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), list);
    QFile journal(ListJournal::PathFor(AppPaths::DownloadsFile()));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    EXPECT_TRUE(journal.readAll().startsWith(ListJournal::Header(list)));
}

TEST(ItemArena, ObjectsPastItsRoomAreMadeElsewhereAndEachOutlivesTheOthers)
{
    using Block = std::array<unsigned char, 100'000>;
    auto arena = std::make_shared<ItemArena>(std::size_t(4) << 20);
    const ItemArenaAllocator<Block> room(arena);
    arena.reset();
    // About 41 fit; the rest are made by the ordinary allocator.
    std::vector<std::shared_ptr<Block>> blocks;
    for (int i = 0; i < 60; ++i) {
        blocks.push_back(std::allocate_shared<Block>(room));
        blocks.back()->fill(static_cast<unsigned char>(i));
    }
    // Freed out of order, the ones in the block and the others alike.
    for (int i = 0; i < 60; i += 2) blocks[std::size_t(i)].reset();
    for (int i = 1; i < 60; i += 2)
        EXPECT_EQ(std::count(blocks[std::size_t(i)]->begin(), blocks[std::size_t(i)]->end(), i), 100'000) << i;
    blocks.clear();

    // A block first used whole for something else, then for a few objects,
    // gives back the rest; what was made in it stays, what comes later goes elsewhere.
    auto used = std::make_shared<ItemArena>(std::size_t(16) << 20);
    const std::span<char> free = used->Free();
    ASSERT_GE(free.size(), std::size_t(16) << 20);
    std::fill(free.begin(), free.end(), 'x');
    const ItemArenaAllocator<Block> again(used);
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(std::allocate_shared<Block>(again));
        blocks.back()->fill(static_cast<unsigned char>(i));
    }
    used->Trim();
    EXPECT_LT(used->Free().size(), std::size_t(2) << 20);
    used.reset();
    for (int i = 3; i < 30; ++i) {
        blocks.push_back(std::allocate_shared<Block>(again));
        blocks.back()->fill(static_cast<unsigned char>(i));
    }
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(std::count(blocks[std::size_t(i)]->begin(), blocks[std::size_t(i)]->end(), i), 100'000) << i;
}

} // namespace
} // namespace Tarnfetch::Testing
