// Saving the list through its journal: what a start replays, what a crash
// may leave behind, and that saving one item leaves the list file alone until
// the journal is folded in. The manager's saves run on its writer thread,
// hence the suite names.

#include "ManagerTestKit.h"

#include "core/engine/storage/ListJournal.h"
#include "core/engine/storage/ListWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace Tarnfetch::Testing {
namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

DownloadRecord Rec(const QString& id, const QString& name)
{
    DownloadRecord r;
    r.Id = id;
    r.Url = S("https://example.org/") + name;
    r.FileName = name;
    return r;
}

ListChange Put(const DownloadRecord& r) { return ListChange{*r.Id, r}; }
ListChange Drop(const QString& id) { return ListChange{id, std::nullopt}; }

QStringList Names(const QList<DownloadRecord>& records)
{
    QStringList names;
    for (const auto& r : records) names.append(r.FileName.value_or(QString()));
    return names;
}

QByteArray ReadBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class ListJournalFiles : public TempHomeTest {
protected:
    QString List = Env.MakeDir(S("data")) + S("/downloads.json");
    QString Journal = ListJournal::PathFor(List);
    QByteArray ListBytes = JsonContext::Serialize(QList<DownloadRecord>{Rec(S("a"), S("a.bin")), Rec(S("b"), S("b.bin")),
                                                                        Rec(S("c"), S("c.bin"))});
};

TEST_F(ListJournalFiles, ReplayChangesInPlaceAppendsNewItemsAndDropsRemovedOnes)
{
    WriteBytes(List, ListBytes);
    DownloadRecord b2 = Rec(S("b"), S("b2.bin"));
    DownloadRecord d = Rec(S("d"), S("d.bin"));
    DownloadRecord d2 = Rec(S("d"), S("d2.bin"));
    QByteArray journal = ListJournal::Header(ListBytes);
    for (const ListChange& c : {Put(b2), Drop(S("a")), Put(d), Put(Rec(S("e"), S("e.bin"))), Put(d2), Drop(S("x"))})
        journal += ListJournal::Encode(c);
    WriteBytes(Journal, journal);
    EXPECT_EQ(Names(ListJournal::Read(List).value()), (QStringList{S("b2.bin"), S("c.bin"), S("d2.bin"), S("e.bin")}));

    // Without its list the journal means nothing.
    QFile::remove(List);
    EXPECT_FALSE(ListJournal::Read(List).has_value());
}

TEST_F(ListJournalFiles, ATornOrForeignJournalCountsOnlyWhatIsWhole)
{
    WriteBytes(List, ListBytes);
    const QByteArray header = ListJournal::Header(ListBytes);
    const QByteArray first = ListJournal::Encode(Put(Rec(S("a"), S("a2.bin"))));
    const QByteArray last = ListJournal::Encode(Put(Rec(S("c"), S("c2.bin"))));
    const QStringList before{S("a2.bin"), S("b.bin"), S("c.bin")};
    const QStringList after{S("a2.bin"), S("b.bin"), S("c2.bin")};

    // A crash may cut the last append anywhere: in its head line, its payload or its last byte.
    const qsizetype headLine = last.indexOf('\n') + 1;
    for (qsizetype cut : {qsizetype(0), qsizetype(1), headLine - 1, headLine, headLine + 1, last.size() / 2,
                          last.size() - 2, last.size() - 1, last.size()}) {
        SCOPED_TRACE(cut);
        WriteBytes(Journal, header + first + last.left(cut));
        EXPECT_EQ(Names(ListJournal::Read(List).value()), cut == last.size() ? after : before);
    }

    QByteArray damaged = last;
    damaged[damaged.size() - 10] ^= 0x20;
    QByteArray zeroed(last.size(), '\0');
    const struct {
        const char* Name;
        QByteArray Journal;
        QStringList Expected;
    } cases[] = {
        {"a flipped byte in the last entry", header + first + damaged, before},
        {"zeros where the last entry should be", header + first + zeroed, before},
        // The list was rewritten whole and the crash came before the journal started afresh.
        {"a journal of an earlier list", ListJournal::Header(ListBytes + " ") + first + last,
         {S("a.bin"), S("b.bin"), S("c.bin")}},
        {"no header", first + last, {S("a.bin"), S("b.bin"), S("c.bin")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteBytes(Journal, c.Journal);
        EXPECT_EQ(Names(ListJournal::Read(List).value()), c.Expected);
    }
}

// A rewrite takes each record's bytes from the list or from its latest entry
// without reading them into records: the text is what a whole save of what
// the next start reads would write, whatever the records hold.
TEST_F(ListJournalFiles, AFoldedListIsTheWholeSaveOfWhatAStartReads)
{
    DownloadRecord odd = Rec(S("o\"d\\d\u00e9"), S("caf\u00e9 \"x\".bin"));
    odd.Tags = QStringList{S("a,b"), S("[]{}"), S("\r\n\t")};
    odd.Error = S("{\"Id\": \"b\"}");
    const QList<DownloadRecord> listed{Rec(S("a"), S("a.bin")), odd, Rec(S("b"), S("b.bin"))};
    const QByteArray list = JsonContext::Serialize(listed);
    DownloadRecord odd2 = odd;
    odd2.FileName = S("\u65e5\u672c.bin");
    const QByteArray empty = JsonContext::Serialize(QList<DownloadRecord>{});
    const struct {
        const char* Name;
        QByteArray List;
        QList<ListChange> Changes;
    } cases[] = {
        {"no entries", list, {}},
        {"changed in place, added, removed, removed unknown",
         list,
         {Put(Rec(S("b"), S("b2.bin"))), Put(Rec(S("d"), S("d.bin"))), Drop(S("a")), Drop(S("x")), Put(odd2)}},
        {"removed and added again goes last", list, {Drop(S("a")), Put(Rec(S("a"), S("a2.bin")))}},
        {"changed twice, the last wins", list, {Put(Rec(S("a"), S("1.bin"))), Put(Rec(S("a"), S("2.bin")))}},
        {"every record removed", list, {Drop(S("a")), Drop(odd.Id.value()), Drop(S("b"))}},
        {"an empty list grown", empty, {Put(Rec(S("n"), S("n.bin"))), Put(Rec(S("m"), S("m.bin")))}},
        {"a null element is dropped", "[null,\r\n" + list.mid(1), {Put(Rec(S("b"), S("b3.bin")))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QByteArray entries;
        for (const ListChange& change : c.Changes) entries += ListJournal::Encode(change);
        WriteBytes(List, c.List);
        WriteBytes(Journal, ListJournal::Header(c.List) + entries);
        const QByteArray whole = JsonContext::Serialize(ListJournal::Read(List).value());
        // A start applies the entries where the records were read, as Read does.
        EXPECT_EQ(JsonContext::Serialize(ListJournal::Load(List)), whole);
        // Entries in two parts, split between two of them; pieces small and large.
        qsizetype split = 0;
        for (qsizetype i = 0; i < c.Changes.size() / 2; ++i) split += ListJournal::Encode(c.Changes[i]).size();
        for (const qsizetype piece : {qsizetype(7), qsizetype(100), qsizetype(1) << 20}) {
            SCOPED_TRACE(piece);
            const QByteArrayView parts[] = {QByteArrayView(entries).first(split), QByteArrayView(entries).sliced(split)};
            QByteArray folded;
            ListJournal::Fold(c.List, parts, [&](QByteArrayView p) {
                EXPECT_FALSE(p.isEmpty());
                folded += p;
            }, piece);
            EXPECT_EQ(folded, whole);
        }
    }

    // Written by someone else in another layout: the records keep their own
    // bytes and read back the same; a later duplicate Id counts, an escaped one too.
    const QByteArray foreign = "\xEF\xBB\xBF[ {\"Id\":\"x\",\"FileName\":\"x.bin\",\"Id\":\"\\u0061\"} ,"
                               "{\"FileName\":\"k\\\"}\",\"Id\":\"k\",\"Tags\":[\"]\",\"{[\"]} ]";
    const QByteArray change = ListJournal::Encode(Put(Rec(S("a"), S("a3.bin"))));
    QByteArray folded;
    const QByteArrayView parts[] = {change};
    ListJournal::Fold(foreign, parts, [&](QByteArrayView p) { folded += p; });
    const auto read = JsonContext::DeserializeDownloadRecords(folded).value();
    EXPECT_EQ(Names(read), (QStringList{S("a3.bin"), S("k\"}")}));
    EXPECT_TRUE(folded.contains("{\"FileName\":\"k\\\"}\",\"Id\":\"k\",\"Tags\":[\"]\",\"{[\"]}"));

    // Text the writer never writes is refused, not guessed at.
    for (const QByteArray& bad : {QByteArray("{}"), QByteArray("[1]"), QByteArray("[{\"Id\":\"a}]"), QByteArray("[{}"),
                                  list + "x"}) {
        SCOPED_TRACE(bad.constData());
        EXPECT_THROW(ListJournal::Fold(bad, {}, [](QByteArrayView) {}), JsonError);
    }
    const QByteArrayView torn[] = {QByteArrayView(change).first(change.size() - 3)};
    EXPECT_THROW(ListJournal::Fold(list, torn, [](QByteArrayView) {}), JsonError);
}

class ListJournalConcurrency : public ManagerTest {
protected:
    QString List() const { return AppPaths::DownloadsFile(); }
    QString Journal() const { return ListJournal::PathFor(AppPaths::DownloadsFile()); }
    QByteArray Expected()
    {
        QList<DownloadRecord> records;
        for (const auto& item : Manager->Items()) records.append(item->SnapshotRecord());
        return JsonContext::Serialize(records);
    }
    // A manager holding n paused downloads, written whole.
    QList<DownloadItemPtr> MakeWithWholeList(int n)
    {
        Make();
        QList<DownloadItemPtr> items;
        for (int i = 0; i < n; ++i) items.append(Add(S("https://example.org/f%1.bin").arg(i), false));
        Manager->Save();
        EXPECT_TRUE(Manager->WaitForSaves(EventBound));
        return items;
    }
};

TEST_F(ListJournalConcurrency, ItemSavesLeaveTheListFileAloneAndTheShutDownWritesItWhole)
{
    const QList<DownloadItemPtr> items = MakeWithWholeList(20);
    auto& m = *Manager;
    const QByteArray whole = ReadBytes(List());
    ASSERT_EQ(whole, Expected());

    m.SetCategory(items[3], S("Music"));
    m.SetQueuePriority(items[5], true);
    BlockOn(m.RemoveAsync(items[0], false, false));
    const auto added = Add(S("https://example.org/new.bin"), false);
    const auto later = Add(S("https://example.org/later.bin"), false);
    m.SetTags(later, QStringList{S("x")});
    const auto saved = Saved();
    EXPECT_EQ(ReadBytes(List()), whole);
    ASSERT_EQ(saved.size(), 21);
    EXPECT_EQ(saved[0].Id, items[1]->Record.Id);
    EXPECT_EQ(saved[2].Category, S("Music"));
    EXPECT_TRUE(saved[4].QueuePriority);
    // Added in this order, both saved by the last change.
    EXPECT_EQ(saved[19].Id, added->Record.Id);
    EXPECT_EQ(saved[20].Id, later->Record.Id);

    // The next start sees the same list.
    {
        DownloadManager again(Settings, DefaultRunners());
        again.Load();
        ASSERT_EQ(again.Items().size(), 21);
        EXPECT_EQ(again.Items()[20]->Record.Tags, QStringList{S("x")});
    }

    // The list file alone holds every record as it ended, and no journal is
    // left: the change left to the shut-down's save is in it too.
    m.SetCategory(later, S("changed last"), false);
    BlockOn(m.ShutdownAsync());
    ASSERT_TRUE(m.WaitForSaves(EventBound));
    EXPECT_EQ(ReadBytes(List()), Expected());
    EXPECT_EQ(JsonContext::DeserializeDownloadRecords(ReadBytes(List())).value().value(20).Category, S("changed last"));
    EXPECT_FALSE(QFileInfo::exists(Journal()));
    EXPECT_FALSE(QFileInfo::exists(List() + S(".tmp")));

    // Saves after it (the exit's own save, a late change) keep it so.
    m.Save();
    m.SetTags(items[1], QStringList{S("after")});
    ASSERT_TRUE(m.WaitForSaves(EventBound));
    EXPECT_EQ(ReadBytes(List()), Expected());
    EXPECT_FALSE(QFileInfo::exists(Journal()));
}

// The writer keeps no records: when the files are no longer as it left them,
// the manager hands the whole list over again and nothing is lost.
TEST_F(ListJournalConcurrency, FilesChangedUnderTheWriterAreMadeGoodByAWholeSave)
{
    const struct {
        const char* Name;
        std::function<void(const QString& list, const QString& journal)> Change;
    } cases[] = {
        {"journal taken away", [](const QString&, const QString& journal) { QFile::remove(journal); }},
        {"list rewritten by someone else",
         [](const QString& list, const QString&) {
             WriteBytes(list, JsonContext::Serialize(QList<DownloadRecord>{Rec(S("z"), S("z.bin"))}));
         }},
        // The rewrite copies records from where the writer found them earlier;
        // a list whose records all moved, its size, inode and times kept, must
        // not be cut apart at the old places.
        {"list changed in place, its size and times kept",
         [](const QString& list, const QString&) {
             const QByteArray native = QFile::encodeName(list);
             struct stat before {};
             ASSERT_EQ(::stat(native.constData(), &before), 0);
             const QByteArray bytes = ReadBytes(list);
             {
                 QFile f(list);
                 ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                 ASSERT_EQ(f.write(" " + bytes.chopped(1)), bytes.size());
             }
             const timespec times[] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QList<DownloadItemPtr> items = MakeWithWholeList(4);
        auto& m = *Manager;
        m.SetCategory(items[1], S("one"));
        ASSERT_TRUE(m.WaitForSaves(EventBound));
        c.Change(List(), Journal());
        // Noticed at the next append.
        m.SetCategory(items[2], S("two"));
        ASSERT_TRUE(m.WaitForSaves(EventBound));
        m.SetCategory(items[3], S("three"));
        BlockOn(m.ShutdownAsync());
        ASSERT_TRUE(m.WaitForSaves(EventBound));
        EXPECT_EQ(ReadBytes(List()), Expected());
        EXPECT_FALSE(QFileInfo::exists(Journal()));
        const auto saved = Saved();
        ASSERT_EQ(saved.size(), 4);
        EXPECT_EQ(saved[1].Category, S("one"));
        EXPECT_EQ(saved[2].Category, S("two"));
        EXPECT_EQ(saved[3].Category, S("three"));
        Manager.reset();
        QFile::remove(List());
        QFile::remove(Journal());
    }
}

// A rewrite takes the records that did not change as they stand in the
// files, in whatever layout they were written.
TEST_F(ListJournalConcurrency, ARewriteKeepsTheBytesOfRecordsThatDidNotChange)
{
    QList<DownloadRecord> records;
    for (const char* id : {"a", "b", "c"}) {
        records.append(Rec(S(id), S(id) + S(".bin")));
        records.back().Status = DownloadStatus::Completed;
    }
    // Another program's layout: one line, no indentation.
    QByteArray list = JsonContext::Serialize(records);
    list.replace("\r\n", "").replace("  ", "");
    WriteList(list);
    auto& m = Make();
    m.Load();
    ASSERT_EQ(m.Items().size(), 3);
    // Saved until the journal is long enough to be folded in.
    for (int i = 0; i < 1000 && ReadBytes(List()) == list; ++i) {
        m.SetCategory(m.Items()[1], S("Music %1").arg(i));
        ASSERT_TRUE(m.WaitForSaves(EventBound));
    }
    m.SetCategory(m.Items()[1], S("Music"));
    BlockOn(m.ShutdownAsync());
    ASSERT_TRUE(m.WaitForSaves(EventBound));

    // Rewritten once more by the shut-down, which copies the same bytes.
    const QByteArray written = ReadBytes(List());
    ASSERT_NE(written, list);
    EXPECT_FALSE(QFileInfo::exists(Journal()));
    const auto read = JsonContext::DeserializeDownloadRecords(written).value();
    EXPECT_EQ(JsonContext::Serialize(read), Expected());
    ASSERT_EQ(read.size(), 3);
    EXPECT_EQ(read[1].Category, S("Music"));
    for (const int i : {0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].FileName, records[i].FileName);
        // The very bytes it was read from.
        const QByteArray own = JsonContext::Serialize(QList<DownloadRecord>{records[i]});
        EXPECT_TRUE(written.contains(own.mid(1, own.size() - 2).replace("\r\n", "").replace("  ", "")));
    }
}

TEST_F(ListJournalConcurrency, TheListIsRewrittenOnceTheJournalPassesTwiceIt)
{
    const QList<DownloadItemPtr> items = MakeWithWholeList(100);
    auto& m = *Manager;
    const qint64 listSize = QFileInfo(List()).size();
    ASSERT_GT(ListWriter::FoldRatio * listSize, ListWriter::MinJournalBytes);

    const QByteArray first = ReadBytes(List());
    int rewrites = 0;
    QByteArray last = first;
    for (int i = 0; i < 400; ++i) {
        items[i % 100]->Downloaded.store(i + 1);
        m.Save(items[i % 100]);
        ASSERT_TRUE(m.WaitForSaves(EventBound));
        const QByteArray now = ReadBytes(List());
        if (now != last) {
            ++rewrites;
            // Rewritten from the writer's own copy: the very bytes a whole save writes.
            EXPECT_EQ(now, Expected());
            last = now;
        }
        ASSERT_LE(QFileInfo(Journal()).size(), std::max(ListWriter::MinJournalBytes, ListWriter::FoldRatio * now.size()));
    }
    // Each rewrite came after at least twice the list in changes.
    const qint64 entry = ListJournal::Encode(Put(items[0]->SnapshotRecord())).size();
    EXPECT_GE(rewrites, 1);
    EXPECT_LE(rewrites, 400 * (entry + 16) / (ListWriter::FoldRatio * listSize));
    EXPECT_EQ(Saved().value(99).Downloaded, 400);
}

TEST_F(ListJournalConcurrency, AnIdTheListHoldsTwiceIsSavedWhole)
{
    QList<DownloadRecord> records{Rec(S("dup"), S("one.bin")), Rec(S("dup"), S("two.bin"))};
    for (auto& r : records) r.Status = DownloadStatus::Paused;
    WriteList(JsonContext::Serialize(records));
    auto& m = Make();
    m.Load();
    m.Save();
    ASSERT_EQ(m.Items().size(), 2);
    m.SetCategory(m.Items()[1], S("Music"));
    const auto saved = Saved();
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[0].FileName, S("one.bin"));
    EXPECT_FALSE(saved[0].Category.has_value());
    EXPECT_EQ(saved[1].FileName, S("two.bin"));
    EXPECT_EQ(saved[1].Category, S("Music"));
}

TEST_F(ListJournalConcurrency, ADamagedListOrJournalLosesNoSavedRecordAtTheStart)
{
    // Four records in the list; the journal changes b and adds e and f.
    QList<DownloadRecord> listed;
    for (const char* id : {"a", "b", "c", "d"}) listed.append(Rec(S(id), S(id) + S(".bin")));
    listed[0].Category = S("Music");
    DownloadRecord b2 = Rec(S("b"), S("b2.bin"));
    DownloadRecord e = Rec(S("e"), S("e.bin"));
    DownloadRecord f = Rec(S("f"), S("f.bin"));
    for (DownloadRecord* r : {&listed[0], &listed[1], &listed[2], &listed[3], &b2, &e, &f})
        r->Status = DownloadStatus::Paused;
    const QByteArray list = JsonContext::Serialize(listed);
    const QByteArray header = ListJournal::Header(list);
    const QByteArray entry1 = ListJournal::Encode(Put(b2));
    const QByteArray entry2 = ListJournal::Encode(Put(e));
    const QByteArray entry3 = ListJournal::Encode(Put(f));
    const QByteArray journal = header + entry1 + entry2 + entry3;

    const auto swapped = [](QByteArray bytes, const char* from, const char* to) {
        EXPECT_TRUE(bytes.contains(from)) << from;
        return bytes.replace(from, to);
    };
    QByteArray corrupt2 = entry2;
    corrupt2[corrupt2.size() - 10] ^= 0x20;
    // Its checksum is right, its record is not.
    const QByteArray wrongPayload = "[{\"Id\": \"e\", \"Status\": [1]}]";
    const QByteArray wrongType2 = "+ " + QByteArray::number(wrongPayload.size()) + ' '
        + QCryptographicHash::hash(wrongPayload, QCryptographicHash::Sha256).toHex().left(16) + '\n' + wrongPayload
        + '\n';

    const QStringList all{S("a.bin"), S("b2.bin"), S("c.bin"), S("d.bin"), S("e.bin"), S("f.bin")};
    const QStringList onlyEntry1{S("a.bin"), S("b2.bin"), S("c.bin"), S("d.bin")};
    const QStringList listOnly{S("a.bin"), S("b.bin"), S("c.bin"), S("d.bin")};
    const QByteArray earlier = "from an earlier start";
    const struct {
        const char* Name;
        QByteArray List;
        QByteArray Journal;
        QStringList Loaded;
        bool ListKept;
        bool JournalKept;
    } cases[] = {
        {"list cut off", list.left(list.size() / 2), journal, {}, true, true},
        {"list field of a wrong type", swapped(list, "\"Music\"", "[\"Music\"]"), journal, {}, true, true},
        {"list enumeration names no member", swapped(list, "\"Paused\"", "\"Sleeping\""), journal, {}, true, true},
        {"journal entry 2 corrupt", list, header + entry1 + corrupt2 + entry3, onlyEntry1, false, true},
        {"journal entry 2 of a wrong type", list, header + entry1 + wrongType2 + entry3, onlyEntry1, false, true},
        {"journal header wrong", list, swapped(journal, "tarnfetch-journal 1 ", "tarnfetch-journal 1 0"), listOnly,
         false, true},
        {"journal torn tail", list, header + entry1 + entry2 + entry3.left(entry3.size() / 2),
         {S("a.bin"), S("b2.bin"), S("c.bin"), S("d.bin"), S("e.bin")}, false, false},
        {"nothing damaged", list, journal, all, false, false},
    };
    const QString listBad = List() + S(".bad");
    const QString journalBad = Journal() + S(".bad");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteList(c.List);
        WriteBytes(Journal(), c.Journal);
        WriteBytes(listBad, earlier);
        WriteBytes(journalBad, earlier);

        auto& m = Make();
        m.Load();
        QStringList loaded;
        for (const auto& item : m.Items()) loaded.append(item->Record.FileName.value_or(QString()));
        EXPECT_EQ(loaded, c.Loaded);
        // The next save rewrites the list and its journal; the copies stay.
        m.Save();
        EXPECT_EQ(Names(Saved()), c.Loaded);
        EXPECT_EQ(ReadBytes(listBad), c.ListKept ? c.List : earlier);
        // The journal's copy names the list it was found beside, so a copy
        // from another start tells itself apart.
        EXPECT_EQ(ReadBytes(journalBad), c.JournalKept ? ListJournal::BadJournalHeader(c.List) + c.Journal : earlier);
    }
}

// The list rewritten on a thread of its own while saves go on: a save never
// waits for the rewrite, and the files a kill leaves at any step of the
// switch load back every save that returned.
class ListWriterFolds : public TempHomeTest {
protected:
    using Step = ListWriter::FoldStep;
    static constexpr Step Steps[] = {Step::ListWritten, Step::NextJournalWritten, Step::ListReplaced,
                                     Step::JournalReplaced};

    // Holds the fold at one step until released; copies the folder at any step asked.
    struct Gate {
        std::mutex Lock;
        std::condition_variable Changed;
        std::optional<Step> HoldAt;
        bool Begun = false;
        bool Reached = false;
        bool Open = false;
        std::function<void(Step)> OnStep;

        void At(Step step)
        {
            if (OnStep) OnStep(step);
            std::unique_lock lock(Lock);
            Begun = true;
            if (HoldAt != step) return;
            Reached = true;
            Changed.notify_all();
            Changed.wait(lock, [&] { return Open; });
        }
        // A rewrite has reached its first step: the journal may be a new one from here on.
        bool HasBegun()
        {
            std::lock_guard guard(Lock);
            return Begun;
        }
        bool WaitReached()
        {
            std::unique_lock lock(Lock);
            return Changed.wait_for(lock, EventBound, [&] { return Reached; });
        }
        void Release()
        {
            std::lock_guard guard(Lock);
            Open = true;
            Changed.notify_all();
        }
    };

    QString Dir;
    QString List;
    std::optional<ListImage> Model;
    Gate Hold;
    std::unique_ptr<ListWriter> Writer;
    int Next = 0;

    // A test that failed while the rewrite was held still lets the writer end.
    ~ListWriterFolds() override { Hold.Release(); }

    // A writer over a list of 100 records, written whole.
    void Start(const QString& folder)
    {
        Dir = Env.MakeDir(folder);
        List = Dir + S("/downloads.json");
        QList<DownloadRecord> records;
        for (int i = 0; i < 100; ++i) records.append(Rec(S("r%1").arg(i), S("f%1.bin").arg(i)));
        Model.emplace(records);
        Writer = std::make_unique<ListWriter>([](const QString&) {}, [this](Step s) { Hold.At(s); });
        std::promise<void> written;
        Writer->Enqueue(List, records, {}, [&](std::exception_ptr e) { e ? written.set_exception(e) : written.set_value(); });
        ASSERT_EQ(written.get_future().wait_for(EventBound), std::future_status::ready);
    }

    // Hands changes over at once; true once they are saved. closing: as a clean exit hands them over.
    bool Save(const QList<ListChange>& changes, bool wait = true, bool closing = false)
    {
        for (const ListChange& change : changes) Model->Apply(change);
        auto saved = std::make_shared<std::promise<void>>();
        std::future<void> done = saved->get_future();
        Writer->EnqueueChanges(
            changes, {}, [saved](std::exception_ptr e) { e ? saved->set_exception(e) : saved->set_value(); }, closing);
        if (!wait) return true;
        if (done.wait_for(EventBound) != std::future_status::ready) return false;
        done.get();
        return true;
    }

    ListChange Progress()
    {
        DownloadRecord r = Rec(S("r%1").arg(Next % 100), S("f%1.bin").arg(Next % 100));
        r.Downloaded = ++Next;
        return Put(r);
    }

    // Saves until the journal passes the fold's mark, then waits for the fold to reach its gate.
    // A rewrite that has begun may already have put a new, short journal in place, so saving
    // stops there too: a save handed over while the rewrite is held would wait for it.
    bool SaveUntilHeld()
    {
        const qint64 limit = std::max(ListWriter::MinJournalBytes, ListWriter::FoldRatio * QFileInfo(List).size());
        for (int i = 0; i < 1000 && QFileInfo(ListJournal::PathFor(List)).size() <= limit && !Hold.HasBegun(); ++i)
            if (!Save({Progress()})) return false;
        return Hold.WaitReached();
    }

    QByteArray Expected() { return JsonContext::Serialize(Model->Records()); }
    static QByteArray Loaded(const QString& folder)
    {
        return JsonContext::Serialize(ListJournal::Load(folder + S("/downloads.json")));
    }

    // The folder as a kill at this instant would leave it.
    QString CopyOf(const QString& name)
    {
        const QString to = Env.MakeDir(name);
        for (const QString& file : QDir(Dir).entryList(QDir::Files)) QFile::copy(Dir + u'/' + file, to + u'/' + file);
        return to;
    }
    bool LeftOvers() const
    {
        return QFileInfo::exists(List + S(".next")) || QFileInfo::exists(ListJournal::NextPathFor(List));
    }
    // The list file alone, as another program reads it, with nothing beside it.
    void ExpectClosed()
    {
        EXPECT_EQ(ReadBytes(List), Expected());
        EXPECT_FALSE(QFileInfo::exists(ListJournal::PathFor(List)));
        EXPECT_FALSE(QFileInfo::exists(List + S(".tmp")));
        EXPECT_FALSE(LeftOvers());
    }
};

// A clean exit's save writes the list whole and removes its journal only
// once that list is on disk: a kill at any step loses nothing the journal held.
TEST_F(ListWriterFolds, ClosingWritesTheListWholeAndAKillAtAnyStepLosesNone)
{
    Start(S("data"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Save({Progress()}));
    const QByteArray onDisk = Expected();
    std::map<Step, QString> kills;
    Hold.OnStep = [&](Step s) { kills[s] = CopyOf(S("kill%1").arg(int(s))); };
    ASSERT_TRUE(Save({Put(Rec(S("r3"), S("last.bin"))), Put(Rec(S("new"), S("new.bin"))), Drop(S("r9"))}, true, true));
    Hold.OnStep = {};
    ExpectClosed();
    ASSERT_EQ(kills.size(), 3u);
    // Before the list is in place, the last hand-over is not on disk yet; the journal's changes are.
    EXPECT_EQ(Loaded(kills[Step::ListWritten]), onDisk);
    EXPECT_EQ(Loaded(kills[Step::ListReplaced]), Expected());
    EXPECT_EQ(Loaded(kills[Step::JournalReplaced]), Expected());

    // Closed again with nothing new: the list file is left as it is.
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(List).constData(), &before), 0);
    ASSERT_TRUE(Save({}, true, true));
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(List).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    ExpectClosed();

    // A change after it starts a journal again, as a start does.
    const QByteArray closed = ReadBytes(List);
    ASSERT_TRUE(Save({Progress()}));
    EXPECT_TRUE(QFileInfo::exists(ListJournal::PathFor(List)));
    EXPECT_EQ(ReadBytes(List), closed);
    EXPECT_EQ(Loaded(Dir), Expected());
    ASSERT_TRUE(Save({}, true, true));
    ExpectClosed();
}

// An exit while the journal is being folded in: the rewrite is dropped and
// the list closed whole all the same.
TEST_F(ListWriterFolds, ClosingDuringARewriteLeavesTheListWhole)
{
    Hold.HoldAt = Step::ListWritten;
    Start(S("data"));
    ASSERT_TRUE(SaveUntilHeld());
    Save({Put(Rec(S("r1"), S("last.bin")))}, false, true);
    Hold.Release();
    ASSERT_TRUE(Writer->WaitIdle(EventBound));
    ExpectClosed();
    EXPECT_EQ(Loaded(Dir), Expected());
}

TEST_F(ListWriterFolds, SavesGoOnWhileTheListIsRewrittenAndAKillAtAnyStepLosesNone)
{
    std::map<Step, QString> kills;
    Hold.HoldAt = Step::ListWritten;
    Hold.OnStep = [&](Step s) {
        if (s != Step::ListWritten) kills[s] = CopyOf(S("kill%1").arg(int(s)));
    };
    Start(S("data"));
    ASSERT_TRUE(SaveUntilHeld());
    const QByteArray before = ReadBytes(List);

    // The rewrite is held: a changed, a new and a removed item are each saved
    // all the same, and so are many new ones at once (written in pieces).
    DownloadRecord changed = Rec(S("r5"), S("renamed.bin"));
    for (const ListChange& change : {Put(changed), Put(Rec(S("new"), S("new.bin"))), Drop(S("r7"))})
        ASSERT_TRUE(Save({change}));
    QList<ListChange> many;
    for (int i = 0; i < 300; ++i) {
        DownloadRecord r = Rec(S("many%1").arg(i), S("many%1.bin").arg(i));
        r.Referrer = QString(1000, u'r');
        many.append(Put(r));
    }
    const qint64 journalBefore = QFileInfo(ListJournal::PathFor(List)).size();
    ASSERT_TRUE(Save(many));
    EXPECT_GT(QFileInfo(ListJournal::PathFor(List)).size() - journalBefore, 300'000);
    EXPECT_EQ(ReadBytes(List), before);
    kills[Step::ListWritten] = CopyOf(S("kill-written"));

    Hold.Release();
    ASSERT_TRUE(Writer->WaitIdle(EventBound));
    EXPECT_NE(ReadBytes(List), before);
    EXPECT_FALSE(LeftOvers());
    // Only the saves made during the rewrite stay in the journal.
    EXPECT_LT(QFileInfo(ListJournal::PathFor(List)).size(), 4 * ListJournal::Encode(Put(changed)).size());
    ASSERT_EQ(kills.size(), std::size(Steps));
    for (const auto& [step, folder] : kills) {
        SCOPED_TRACE(int(step));
        EXPECT_EQ(Loaded(folder), Expected());
    }
    EXPECT_EQ(Loaded(Dir), Expected());

    // The new journal takes the next save.
    ASSERT_TRUE(Save({Progress()}));
    EXPECT_EQ(Loaded(Dir), Expected());
}

TEST_F(ListWriterFolds, AWriterEndedAtAnyStepOfTheRewriteLeavesEverySave)
{
    for (const Step step : Steps) {
        SCOPED_TRACE(int(step));
        Hold.HoldAt = step;
        Hold.Begun = Hold.Reached = Hold.Open = false;
        Start(S("data%1").arg(int(step)));
        ASSERT_TRUE(SaveUntilHeld());
        const QString killed = CopyOf(S("kill%1").arg(int(step)));
        const QByteArray atKill = Expected();
        // Handed over while the rewrite is held; the writer still owes it.
        Save({Put(Rec(S("late"), S("late.bin")))}, false);

        std::thread ending([&] { Writer.reset(); });
        Hold.Release();
        ending.join();
        EXPECT_EQ(Loaded(killed), atKill);
        EXPECT_EQ(Loaded(Dir), Expected());
        EXPECT_FALSE(LeftOvers());
    }
}

TEST_F(ListJournalConcurrency, AStartGoesOnFromTheJournalItFoundWhenItIsWhole)
{
    QList<DownloadRecord> listed;
    for (const char* id : {"a", "b", "c"}) listed.append(Rec(S(id), S(id) + S(".bin")));
    listed[0].Status = DownloadStatus::Completed;
    listed[1].Status = DownloadStatus::Paused;
    // Running when the last run ended: a start queues it again, and saves that.
    listed[2].Status = DownloadStatus::Downloading;
    const QByteArray list = JsonContext::Serialize(listed);
    const QByteArray header = ListJournal::Header(list);
    DownloadRecord b2 = listed[1];
    b2.FileName = S("b2.bin");
    const QByteArray entry = ListJournal::Encode(Put(b2));

    const struct {
        const char* Name;
        std::optional<QByteArray> Journal;
        std::optional<QByteArray> NextJournal;
        bool Appended;
        bool EntryRead;
    } cases[] = {
        {"whole journal", header + entry, std::nullopt, true, true},
        {"no journal", std::nullopt, std::nullopt, true, false},
        {"torn last entry", header + entry + entry.left(10), std::nullopt, false, true},
        {"journal of another list", ListJournal::Header(list + " ") + entry, std::nullopt, false, false},
        {"cut off between the renames of a rewrite", ListJournal::Header(list + " "), header + entry, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteList(list);
        QFile::remove(Journal());
        QFile::remove(ListJournal::NextPathFor(List()));
        if (c.Journal) WriteBytes(Journal(), *c.Journal);
        if (c.NextJournal) WriteBytes(ListJournal::NextPathFor(List()), *c.NextJournal);

        auto& m = Make();
        m.Load();
        ASSERT_EQ(m.Items().size(), 3);
        m.SetCategory(m.Items()[0], S("Music"));
        const auto saved = Saved();
        // Appended: the list file as it was; otherwise rewritten whole, as before.
        EXPECT_EQ(ReadBytes(List()) == list, c.Appended);
        EXPECT_EQ(ReadBytes(List()) == Expected(), !c.Appended);
        ASSERT_EQ(saved.size(), 3);
        EXPECT_EQ(saved[0].Category, S("Music"));
        EXPECT_EQ(saved[1].FileName, c.EntryRead ? S("b2.bin") : S("b.bin"));
        EXPECT_NE(m.Items()[2]->Status(), DownloadStatus::Downloading);
        EXPECT_EQ(saved[2].Status, m.Items()[2]->Status());
        BlockOn(m.ShutdownAsync());
    }
}

// A list of many megabytes is read in parts side by side; the items are the
// list's records in its order all the same, with the journal's changes
// applied where they stand in any part, and saves go on from there.
TEST_F(ListJournalConcurrency, ALongListReadInPartsIsTheListInItsOrder)
{
    QList<DownloadRecord> listed;
    const QString padding(3000, u'p');
    for (int i = 0; i < 3000; ++i) {
        DownloadRecord r = Rec(S("id%1").arg(i), S("f%1.bin").arg(i));
        r.Status = DownloadStatus::Completed;
        r.Referrer = padding;
        listed.append(r);
    }
    const QByteArray list = JsonContext::Serialize(listed);
    // Long enough for as many parts as a start reads side by side.
    ASSERT_GT(list.size(), 12 << 20);
    DownloadRecord first = listed[1];
    first.FileName = S("changed-first.bin");
    DownloadRecord late = listed[2900];
    late.FileName = S("changed-late.bin");
    DownloadRecord added = Rec(S("new"), S("new.bin"));
    added.Status = DownloadStatus::Completed;
    QByteArray journal = ListJournal::Header(list);
    for (const ListChange& c : {Put(first), Drop(S("id1500")), Put(late), Drop(S("id0")), Put(added), Drop(S("id2999"))})
        journal += ListJournal::Encode(c);
    WriteList(list);
    WriteBytes(Journal(), journal);
    const QByteArray whole = JsonContext::Serialize(ListJournal::Read(List()).value());

    auto& m = Make();
    m.Load();
    ASSERT_EQ(m.Items().size(), 2998);
    EXPECT_EQ(Expected(), whole);
    EXPECT_EQ(m.Items().last()->Record.Id, S("new"));
    // Appended to the journal the start found.
    m.SetCategory(m.Items()[100], S("Music"));
    ASSERT_TRUE(m.WaitForSaves(EventBound));
    EXPECT_EQ(ReadBytes(List()), list);
    EXPECT_EQ(JsonContext::Serialize(ListJournal::Read(List()).value()), Expected());
    BlockOn(m.ShutdownAsync());
}

} // namespace
} // namespace Tarnfetch::Testing
