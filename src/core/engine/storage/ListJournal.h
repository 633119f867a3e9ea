#pragma once

#include "core/model/Records.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace Tarnfetch::Core {

// One change to the download list: an item's whole record, or its removal.
struct ListChange {
    QString Id;
    // Nothing when the item was removed.
    std::optional<DownloadRecord> Record;
};

// The list with changes applied in place, each in constant time: a known id
// is replaced where it stands (its first occurrence), an unknown one
// appended, a removed one dropped.
class ListImage {
public:
    explicit ListImage(QList<DownloadRecord> records = {});
    void Apply(const ListChange& change);
    // The same, moving the change's record in; the change is left holding
    // the record it replaced, so the caller chooses the thread that frees it.
    void Take(ListChange& change);
    // The records in order, without the removed ones.
    const QList<DownloadRecord>& Records();

private:
    // Made at the first change: a list read with no journal needs none.
    void Index();

    QList<DownloadRecord> m_records;
    std::vector<bool> m_gone;
    qsizetype m_goneCount = 0;
    QHash<QString, qsizetype> m_index;
    bool m_indexed = false;
};

// What a start found on disk, for the writer that goes on from there.
struct ListOnDisk {
    // The list and its journal were read whole, with nothing dropped, torn
    // or replaced, so changes may be appended to the journal as it stands.
    bool Appendable = false;
    qint64 ListBytes = 0;
    // Nothing when there is no journal yet.
    std::optional<qint64> JournalBytes;
    // The journal's first line for this list (of the one to start, when there is none).
    QByteArray Header;
};

// A small append-only file beside downloads.json that holds the changes made
// since the list was last written whole, so that saving one item costs the
// same whatever the length of the list. Each entry is checksummed; a torn
// last entry (a crash in the middle of an append) is ignored. The journal
// names the list it belongs to by a digest of its bytes, so a journal left
// over from before the list was rewritten is never replayed onto it.
class ListJournal {
public:
    // downloads.json + ".journal".
    static QString PathFor(const QString& listPath);
    // The journal of a rewritten list, written before that list takes the
    // old one's place and renamed over the journal after it: PathFor + ".next".
    // A start reads it only when the journal names another list and it names
    // this one (a crash between the two renames).
    static QString NextPathFor(const QString& listPath);

    // The list as saved: the list file's records with the journal replayed,
    // an item changed in place and a new one appended. Nothing when there is
    // no list file. Throws when the list file cannot be read or parsed; the
    // journal is then not used either. replaced, when given, learns whether
    // any character read had to be replaced (JsonContext).
    static std::optional<QList<DownloadRecord>> Read(const QString& listPath, bool* replaced = nullptr);

    // The list for a start, as Read gives it, but it never throws for a list
    // or journal that is damaged: nothing saved may be lost to the next save,
    // which rewrites both. A list that cannot be read or parsed gives no
    // records and is kept as listPath + ".bad", its journal beside it as
    // listPath + ".journal.bad"; a journal that would drop a whole entry
    // (anything but a torn last append) is kept alone. The journal's copy
    // starts with a line naming the digest of the list it was found beside
    // (BadJournalHeader), since a later start may replace one copy and not
    // the other. Characters that had to be replaced keep both copies too.
    // disk, when given, learns whether the writer may go on from the files.
    static QList<DownloadRecord> Load(const QString& listPath, ListOnDisk* disk = nullptr);
    // The same, each record put in the place next gives for it (a fresh
    // record that stays where it is until the call returns): read straight
    // there, and changed there by the journal, so a long list is never held
    // whole besides. A long list is read in up to MaxParts parts side by
    // side: next(part) is called on that part's own thread, each
    // part's places in order, and the list holds part 0's records, then part
    // 1's, and so on. drop learns the places, by their part and their count
    // within it, that hold no record of the list (the journal removed it, or
    // the part was read for nothing). False when all the places given are
    // to be dropped: the list turned out damaged, and the start has no records.
    static constexpr int MaxParts = 4;
    static bool Load(const QString& listPath, ListOnDisk* disk, const std::function<DownloadRecord&(int part)>& next,
                     const std::function<void(int part, qsizetype i)>& drop);
    // The first line of a journal's ".bad" copy; listBytes are the list's
    // bytes at that start, nothing when there was no readable list.
    static QByteArray BadJournalHeader(const std::optional<QByteArray>& listBytes);

    // The file's first line for a list of these bytes.
    static QByteArray Header(const QByteArray& listBytes);
    // The same, from the hex SHA-256 of the list's bytes (a list written in pieces).
    static QByteArray HeaderFor(QByteArrayView sha256Hex);
    // One entry.
    static QByteArray Encode(const ListChange& change);
    // The entries of a journal meant for a list of listBytes; empty when the
    // journal belongs to another list. Stops at the first entry that is torn
    // or damaged; dropped, when given, learns whether a whole entry (its
    // checksum intact) was left unread, as a torn last append never is.
    static QList<ListChange> Decode(const QByteArray& journal, const QByteArray& listBytes, bool* replaced = nullptr,
                                    bool* dropped = nullptr);

    // The text of a list with entries applied as Read applies them: the
    // records' own bytes, each taken from the list or from its latest entry
    // as it stands there, never read into a record and written again. For a
    // list and entries Serialize and Encode wrote, the very text Serialize
    // writes for the records Read gives. entries are encoded entries one
    // after another (a journal without its first line), in parts. Handed to
    // sink in pieces of about `piece` bytes. Throws JsonError when the list
    // is not a list of records or an entry is not framed as Encode frames
    // it (their checksums are not looked at: the writer's own appends).
    static void Fold(QByteArrayView listBytes, std::span<const QByteArrayView> entries,
                     const std::function<void(QByteArrayView)>& sink, qsizetype piece = 256 * 1024);
};

} // namespace Tarnfetch::Core
