#include "core/engine/storage/ListJournal.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/HugePages.h"
#include "core/model/JsonContext.h"
#include "core/model/JsonReader.h"

#include <QFile>
#include <QFileInfo>

#include "core/engine/storage/Sha256File.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Tarnfetch::Core {
namespace {

constexpr QByteArrayView Magic = "tarnfetch-journal 1 ";
constexpr QByteArrayView BadMagic = "tarnfetch-journal-bad 1 ";

// A list is read in parts of about this many bytes, side by side.
constexpr qsizetype PartBytes = qsizetype(3) << 20;

QByteArray HexSha256(QByteArrayView bytes)
{
    Sha256Stream digest;
    digest.Update(bytes.data(), std::size_t(bytes.size()));
    return digest.Final().toHex();
}

// Enough to tell a torn or overwritten entry from a whole one.
QByteArray EntryCheck(QByteArrayView payload) { return HexSha256(payload).left(16); }

// A long file is read into memory advised for huge pages: page by page,
// the first touch of each costs more than reading it.
QByteArray ReadLong(QFile& file)
{
    const qint64 size = file.size();
    if (size < qint64(2 * HugePages::Size) || size > qint64(1) << 30) return file.readAll();
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    HugePages::Advise(bytes.data(), std::size_t(size));
    qint64 got = 0;
    while (got < size) {
        const qint64 n = file.read(bytes.data() + got, size - got);
        if (n <= 0) break;
        got += n;
    }
    bytes.truncate(qsizetype(got));
    // Whatever was appended since the size was taken.
    if (got == size) bytes += file.readAll();
    return bytes;
}

std::optional<QByteArray> ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (!QFileInfo::exists(path)) return std::nullopt;
        throw IoError(file.errorString());
    }
    QByteArray bytes = ReadLong(file);
    if (file.error() != QFileDevice::NoError) throw IoError(file.errorString());
    return bytes;
}

// A long list file mapped for reading while a start reads it: its pages are
// the ones the page cache holds, so reading it costs no fresh memory. (A file
// cut short by someone else while it is mapped would end the program.)
class MappedList {
public:
    MappedList(void* at, std::size_t size) : m_at(at), m_size(size) {}
    ~MappedList() { ::munmap(m_at, m_size); }
    MappedList(const MappedList&) = delete;
    MappedList& operator=(const MappedList&) = delete;

private:
    void* m_at;
    std::size_t m_size;
};

// The list's bytes, borrowing mapping's pages when the list is long.
std::optional<QByteArray> ReadList(const QString& path, std::unique_ptr<MappedList>& mapping)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (!QFileInfo::exists(path)) return std::nullopt;
        throw IoError(file.errorString());
    }
    const qint64 size = file.size();
    if (size >= qint64(2 * HugePages::Size) && size <= qint64(1) << 30) {
        void* at = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.handle(), 0);
        if (at != MAP_FAILED) {
            mapping = std::make_unique<MappedList>(at, std::size_t(size));
            return QByteArray::fromRawData(static_cast<const char*>(at), qsizetype(size));
        }
    }
    QByteArray bytes = ReadLong(file);
    if (file.error() != QFileDevice::NoError) throw IoError(file.errorString());
    return bytes;
}

// An entry's place in the journal, once its head line and length fit.
struct Frame {
    bool Put = false;
    QByteArrayView Payload;
    QByteArray Check;
    qsizetype End = 0;
};

std::optional<Frame> FrameAt(QByteArrayView journal, qsizetype at)
{
    const qsizetype lineEnd = journal.indexOf('\n', at);
    if (lineEnd < 0) return std::nullopt;
    const QList<QByteArray> head = journal.sliced(at, lineEnd - at).toByteArray().split(' ');
    if (head.size() != 3 || (head[0] != "+" && head[0] != "-")) return std::nullopt;
    bool ok = false;
    const qsizetype size = head[1].toLongLong(&ok);
    const qsizetype payloadAt = lineEnd + 1;
    if (!ok || size < 0 || size > journal.size() - payloadAt - 1 || journal.at(payloadAt + size) != '\n')
        return std::nullopt;
    return Frame{head[0] == "+", journal.sliced(payloadAt, size), head[2], payloadAt + size + 1};
}

bool IsWhole(const Frame& frame) { return EntryCheck(frame.Payload) == frame.Check; }

// An entry as Encode frames it, read without its checksum: "+ " or "- ",
// the payload's size in digits, a space, the check, a line break, the
// payload and a line break. Nothing when it is not framed so.
std::optional<Frame> EncodedFrameAt(QByteArrayView journal, qsizetype at)
{
    const char* p = journal.data() + at;
    const char* end = journal.data() + journal.size();
    if (end - p < 4 || (p[0] != '+' && p[0] != '-') || p[1] != ' ') return std::nullopt;
    const bool put = p[0] == '+';
    p += 2;
    qint64 size = 0;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 18) size = size * 10 + (*p++ - '0');
    if (p == digits || p == end || *p != ' ') return std::nullopt;
    const auto* lineEnd = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
    if (!lineEnd || size > end - lineEnd - 2 || lineEnd[1 + size] != '\n') return std::nullopt;
    const qsizetype payloadAt = lineEnd + 1 - journal.data();
    return Frame{put, journal.sliced(payloadAt, qsizetype(size)), {}, payloadAt + qsizetype(size) + 1};
}

// Whether an entry with its checksum intact starts at or after `at`, on a
// line of its own. A crash in the middle of an append leaves none.
bool HasWholeEntryFrom(const QByteArray& journal, qsizetype at)
{
    while (at < journal.size()) {
        if (const auto frame = FrameAt(journal, at); frame && IsWhole(*frame)) return true;
        const qsizetype next = journal.indexOf('\n', at);
        if (next < 0) return false;
        at = next + 1;
    }
    return false;
}

// A list's journal and its next journal as found; unreadable files count as missing.
struct JournalFiles {
    std::optional<QByteArray> Journal;
    std::optional<QByteArray> Later;
};

JournalFiles ReadJournals(const QString& listPath)
{
    const auto read = [](const QString& path) -> std::optional<QByteArray> {
        try {
            return ReadAll(path);
        } catch (const IoError&) {
            return std::nullopt;
        }
    };
    return {read(ListJournal::PathFor(listPath)), read(ListJournal::NextPathFor(listPath))};
}

// The journal that belongs to the list whose journal's first line is header:
// the journal, unless it names another list and the next journal names this
// one. Nothing when there is no journal.
std::optional<QByteArray> JournalFor(JournalFiles files, const QByteArray& header, bool* next = nullptr)
{
    if (files.Journal && files.Journal->startsWith(header)) return std::move(files.Journal);
    if (files.Later && files.Later->startsWith(header)) {
        if (next) *next = true;
        return std::move(files.Later);
    }
    return std::move(files.Journal);
}

// The entries of a journal whose first line must be header, each handed to
// sink as soon as it is read: a long journal is never held decoded whole,
// which would cost a start more new memory than the list itself.
template <typename Sink>
void DecodeEach(const QByteArray& journal, const QByteArray& header, Sink&& sink, bool* replaced, bool* dropped,
                qsizetype* used)
{
    // A journal of another list, or without its header, is read no further.
    qsizetype at = journal.startsWith(header) ? header.size() : 0;
    while (at > 0 && at < journal.size()) {
        const auto frame = FrameAt(journal, at);
        if (!frame || !IsWhole(*frame)) break;
        ListChange change;
        if (frame->Put) {
            try {
                bool changed = false;
                auto records = JsonContext::DeserializeDownloadRecords(frame->Payload, &changed);
                if (replaced && changed) *replaced = true;
                if (!records || records->size() != 1 || !records->at(0).Id) break;
                change.Id = *records->at(0).Id;
                change.Record = std::move((*records)[0]);
            } catch (const std::exception&) {
                break;
            }
        } else {
            change.Id = QString::fromUtf8(frame->Payload);
        }
        sink(std::move(change));
        at = frame->End;
    }
    if (dropped) *dropped = at < journal.size() && HasWholeEntryFrom(journal, at);
    if (used) *used = at;
}

// The records of a list's text (a JSON array of objects), each as its bytes
// and its id's UTF-8, found by the text's structure alone: strings are
// skipped whole, nothing is unescaped but an id that needs it. The grammar
// is checked only as far as telling the records apart needs; a null element
// is dropped, as reading drops it.
class RecordScanner {
public:
    RecordScanner(QByteArrayView text, std::deque<QByteArray>& unescaped)
        : m_p(text.data()), m_end(text.data() + text.size()), m_unescaped(unescaped)
    {
    }

    template <typename F>
    void Each(F&& each)
    {
        if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0) m_p += 3;
        Expect('[');
        if (Peek() == ']') {
            ++m_p;
        } else {
            for (;;) {
                if (Peek() == 'n') {
                    Literal("null");
                } else {
                    const char* begin = m_p;
                    const std::optional<QByteArrayView> id = Record();
                    each(QByteArrayView(begin, m_p - begin), id);
                }
                if (Peek() == ']') {
                    ++m_p;
                    break;
                }
                Expect(',');
            }
        }
        SkipSpace();
        if (m_p != m_end) Fail();
    }

private:
    [[noreturn]] static void Fail() { throw JsonError(QStringLiteral("The list is not a list of records.")); }

    void SkipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
    }
    char Peek()
    {
        SkipSpace();
        if (m_p == m_end) Fail();
        return *m_p;
    }
    void Expect(char c)
    {
        if (Peek() != c) Fail();
        ++m_p;
    }
    void Literal(std::string_view word)
    {
        if (std::size_t(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0) Fail();
        m_p += word.size();
    }

    // At a quote: the string's raw text, the quotes left out; past its end.
    QByteArrayView String()
    {
        const char* begin = ++m_p;
        m_escaped = false;
        for (;;) {
            m_p = QuoteOrEscape(m_p, m_end);
            if (m_p == m_end) Fail();
            if (*m_p == '"') return QByteArrayView(begin, m_p++ - begin);
            // An escape: the byte after it is never the closing quote.
            m_escaped = true;
            m_p += 2;
            if (m_p > m_end) Fail();
        }
    }
    // The first quote or backslash at or after p, else end.
    static const char* QuoteOrEscape(const char* p, const char* end)
    {
#ifdef __SSE2__
        while (end - p >= 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
            if (const unsigned mask = unsigned(_mm_movemask_epi8(m))) return p + __builtin_ctz(mask);
            p += 16;
        }
#endif
        while (p < end && *p != '"' && *p != '\\') ++p;
        return p;
    }
    // The UTF-8 of the string just read, whose raw text is raw.
    QByteArrayView Unescaped(QByteArrayView raw)
    {
        if (!m_escaped) return raw;
        const QByteArray quoted = '"' + raw.toByteArray() + '"';
        JsonReader r(quoted);
        r.BeginRoot();
        const std::string_view text = r.Utf8String();
        r.EndRoot();
        return m_unescaped.emplace_back(text.data(), qsizetype(text.size()));
    }

    void SkipValue()
    {
        const char c = Peek();
        if (c == '"') {
            String();
            return;
        }
        if (c != '{' && c != '[') {
            // A number or a literal: up to what ends it.
            const char* begin = m_p;
            while (m_p < m_end && *m_p != ',' && *m_p != '}' && *m_p != ']' && *m_p != ' ' && *m_p != '\r'
                   && *m_p != '\n' && *m_p != '\t')
                ++m_p;
            if (m_p == begin) Fail();
            return;
        }
        int depth = 0;
        while (m_p < m_end) {
            const char d = *m_p;
            if (d == '"') {
                String();
                continue;
            }
            ++m_p;
            if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) return;
            }
        }
        Fail();
    }

    // At an object: past it; its Id when it has one that is a text (the later of two wins).
    std::optional<QByteArrayView> Record()
    {
        Expect('{');
        std::optional<QByteArrayView> id;
        if (Peek() == '}') {
            ++m_p;
            return id;
        }
        for (;;) {
            if (Peek() != '"') Fail();
            const QByteArrayView name = Unescaped(String());
            Expect(':');
            if (name == QByteArrayView("Id")) {
                if (Peek() == '"') {
                    id = Unescaped(String());
                } else {
                    id.reset();
                    SkipValue();
                }
            } else {
                SkipValue();
            }
            if (Peek() == '}') {
                ++m_p;
                return id;
            }
            Expect(',');
        }
    }

    const char* m_p;
    const char* const m_end;
    std::deque<QByteArray>& m_unescaped;
    // The string just read held an escape.
    bool m_escaped = false;
};

// Best effort, as the list's own copy: the start goes on either way.
void KeepBadCopy(const QString& path, const QByteArray& bytes)
{
    try {
        AppPaths::WriteAtomic(path + QStringLiteral(".bad"), bytes);
    } catch (const std::exception&) {
        // No room or no right to write beside the list: nothing more can be kept.
    }
}

// Where each record of a list's text stands, and its id.
struct ListLayout {
    struct Record {
        qsizetype At = 0;
        qsizetype Size = 0;
        // The id's UTF-8: at IdAt in the text, or Ids[-1 - IdAt] when it had
        // to be unescaped; none when IdSize is negative.
        qsizetype IdAt = 0;
        qsizetype IdSize = -1;
    };
    std::vector<Record> Records;
    std::deque<QByteArray> Ids;
};

// Throws JsonError when the text is not a list of records.
ListLayout LayoutOf(QByteArrayView listBytes)
{
    ListLayout layout;
    layout.Records.reserve(std::size_t(listBytes.size() / 1024 + 16));
    std::deque<QByteArray> names;
    const char* const begin = listBytes.data();
    RecordScanner(listBytes, names).Each([&](QByteArrayView bytes, std::optional<QByteArrayView> id) {
        ListLayout::Record record{bytes.data() - begin, bytes.size()};
        if (id) {
            record.IdSize = id->size();
            if (id->data() >= begin && id->data() < begin + listBytes.size()) {
                record.IdAt = id->data() - begin;
            } else {
                layout.Ids.emplace_back(id->toByteArray());
                record.IdAt = -qsizetype(layout.Ids.size());
            }
        }
        layout.Records.push_back(record);
        names.clear();
    });
    return layout;
}

} // namespace

QString ListJournal::PathFor(const QString& listPath) { return listPath + QStringLiteral(".journal"); }

QString ListJournal::NextPathFor(const QString& listPath) { return PathFor(listPath) + QStringLiteral(".next"); }

QByteArray ListJournal::Header(const QByteArray& listBytes) { return HeaderFor(HexSha256(listBytes)); }

QByteArray ListJournal::HeaderFor(QByteArrayView sha256Hex) { return Magic.toByteArray().append(sha256Hex).append('\n'); }

QByteArray ListJournal::Encode(const ListChange& change)
{
    const QByteArray payload = change.Record ? JsonContext::Serialize(QList<DownloadRecord>{*change.Record})
                                             : change.Id.toUtf8();
    return (change.Record ? "+ " : "- ") + QByteArray::number(payload.size()) + ' ' + EntryCheck(payload) + '\n'
        + payload + '\n';
}

QByteArray ListJournal::BadJournalHeader(const std::optional<QByteArray>& listBytes)
{
    return BadMagic.toByteArray() + (listBytes ? HexSha256(*listBytes) : QByteArray("none")) + '\n';
}

QList<ListChange> ListJournal::Decode(const QByteArray& journal, const QByteArray& listBytes, bool* replaced,
                                      bool* dropped)
{
    QList<ListChange> changes;
    DecodeEach(journal, Header(listBytes), [&](ListChange&& change) { changes.append(std::move(change)); }, replaced,
               dropped, nullptr);
    return changes;
}

void ListJournal::Fold(QByteArrayView listBytes, std::span<const QByteArrayView> entries,
                       const std::function<void(QByteArrayView)>& sink, qsizetype piece)
{
    const ListLayout layout = LayoutOf(listBytes);
    // Each record of the list in its place, replaced where an entry changes it.
    struct Slot {
        QByteArrayView Bytes;
        bool Gone = false;
    };
    QList<Slot> places;
    places.reserve(qsizetype(layout.Records.size()) + 16);
    QHash<QByteArrayView, qsizetype> index;
    index.reserve(qsizetype(layout.Records.size()));
    const char* const text = listBytes.data();
    qsizetype gapAt = 0;
    // The bytes between records: what separates them, never part of one.
    const auto gapIsPlain = [&](qsizetype end) {
        for (; gapAt < end; ++gapAt)
            if (text[gapAt] == '{' || text[gapAt] == '}' || text[gapAt] == '"') return false;
        return true;
    };
    for (const ListLayout::Record& record : layout.Records) {
        // Bytes that are no longer where they were found (a list changed
        // without its size or time changing) are never copied cut apart.
        const bool placed = record.At >= gapAt && record.Size >= 2 && gapIsPlain(record.At) && text[record.At] == '{'
            && text[record.At + record.Size - 1] == '}'
            && (record.IdSize < 0 || record.IdAt < 0
                || (text[record.IdAt - 1] == '"' && text[record.IdAt + record.IdSize] == '"'));
        if (!placed) throw JsonError(QStringLiteral("The list is not the one its records were found in."));
        gapAt = record.At + record.Size;
        // A known id is changed at its first occurrence.
        if (record.IdSize >= 0) {
            const QByteArrayView id = record.IdAt >= 0 ? listBytes.sliced(record.IdAt, record.IdSize)
                                                       : QByteArrayView(layout.Ids[std::size_t(-1 - record.IdAt)]);
            if (!index.contains(id)) index.insert(id, places.size());
        }
        places.append(Slot{listBytes.sliced(record.At, record.Size)});
    }
    if (!gapIsPlain(listBytes.size())) throw JsonError(QStringLiteral("The list is not the one its records were found in."));
    // Ids of entries that had to be unescaped; the index keys point into them.
    std::deque<QByteArray> unescaped;
    for (const QByteArrayView part : entries) {
        qsizetype at = 0;
        while (at < part.size()) {
            const auto frame = EncodedFrameAt(part, at);
            if (!frame) throw JsonError(QStringLiteral("The journal holds an entry that is not whole."));
            at = frame->End;
            if (!frame->Put) {
                const auto found = index.constFind(frame->Payload);
                if (found == index.cend()) continue;
                places[*found].Gone = true;
                index.erase(found);
                continue;
            }
            QByteArrayView bytes;
            std::optional<QByteArrayView> id;
            int count = 0;
            RecordScanner(frame->Payload, unescaped).Each([&](QByteArrayView b, std::optional<QByteArrayView> i) {
                bytes = b;
                id = i;
                ++count;
            });
            if (count != 1 || !id) throw JsonError(QStringLiteral("The journal holds an entry that is not one record."));
            const auto found = index.constFind(*id);
            if (found != index.cend()) {
                places[*found].Bytes = bytes;
            } else {
                index.insert(*id, places.size());
                places.append(Slot{bytes});
            }
        }
    }

    // The framing JsonWriter gives a list of records.
    QByteArray out;
    out.reserve(piece + 64);
    const auto put = [&](QByteArrayView bytes) {
        if (out.size() + bytes.size() > piece && !out.isEmpty()) {
            sink(out);
            out.resize(0);
        }
        if (bytes.size() > piece) sink(bytes);
        else out.append(bytes);
    };
    // Records kept side by side, with the framing's own separator between
    // them, go out as one stretch of the list: written from where they are.
    constexpr QByteArrayView separator(",\r\n  ");
    const auto listBegin = reinterpret_cast<std::uintptr_t>(listBytes.data());
    const auto listEnd = listBegin + std::uintptr_t(listBytes.size());
    QByteArrayView run;
    bool first = true;
    for (const Slot& slot : std::as_const(places)) {
        if (slot.Gone) continue;
        const auto runEnd = reinterpret_cast<std::uintptr_t>(run.data() + run.size());
        const auto at = reinterpret_cast<std::uintptr_t>(slot.Bytes.data());
        if (first) {
            put("[\r\n  ");
            run = slot.Bytes;
        } else if (at >= listBegin && at + std::uintptr_t(slot.Bytes.size()) <= listEnd && runEnd >= listBegin
                   && runEnd + std::uintptr_t(separator.size()) == at
                   && std::memcmp(run.data() + run.size(), separator.data(), std::size_t(separator.size())) == 0) {
            run = QByteArrayView(run.data(), run.size() + separator.size() + slot.Bytes.size());
        } else {
            put(run);
            put(separator);
            run = slot.Bytes;
        }
        first = false;
    }
    if (!first) put(run);
    put(first ? QByteArrayView("[]") : QByteArrayView("\r\n]"));
    if (!out.isEmpty()) sink(out);
}

ListImage::ListImage(QList<DownloadRecord> records) : m_records(std::move(records)) {}

void ListImage::Index()
{
    if (m_indexed) return;
    m_indexed = true;
    m_gone.assign(size_t(m_records.size()), false);
    m_index.reserve(m_records.size());
    for (qsizetype i = m_records.size(); i-- > 0;)
        if (const auto& id = std::as_const(m_records)[i].Id) m_index.insert(*id, i);
}

void ListImage::Apply(const ListChange& change)
{
    Index();
    const auto found = m_index.constFind(change.Id);
    if (!change.Record) {
        if (found == m_index.cend()) return;
        m_gone[size_t(*found)] = true;
        ++m_goneCount;
        m_index.erase(found);
    } else if (found != m_index.cend()) {
        m_records[*found] = *change.Record;
    } else {
        m_index.insert(change.Id, m_records.size());
        m_records.append(*change.Record);
        m_gone.push_back(false);
    }
}

void ListImage::Take(ListChange& change)
{
    if (!change.Record) return Apply(change);
    Index();
    const auto found = m_index.constFind(change.Id);
    if (found != m_index.cend()) {
        std::swap(m_records[*found], *change.Record);
    } else {
        m_index.insert(change.Id, m_records.size());
        m_records.append(std::move(*change.Record));
        change.Record.reset();
        m_gone.push_back(false);
    }
}

const QList<DownloadRecord>& ListImage::Records()
{
    if (m_goneCount == 0) return m_records;
    *this = ListImage([this] {
        QList<DownloadRecord> kept;
        kept.reserve(m_records.size() - m_goneCount);
        for (qsizetype i = 0; i < m_records.size(); ++i)
            if (!m_gone[size_t(i)]) kept.append(std::move(m_records[i]));
        return kept;
    }());
    return m_records;
}

std::optional<QList<DownloadRecord>> ListJournal::Read(const QString& listPath, bool* replaced)
{
    const auto bytes = ReadAll(listPath);
    if (!bytes) return std::nullopt;
    auto records = JsonContext::DeserializeDownloadRecords(*bytes, replaced);
    if (!records) records.emplace();
    // The journal only adds to a list that was read; a journal that cannot
    // be read leaves the list as it was last written whole.
    JournalFiles files = ReadJournals(listPath);
    if (!files.Journal && !files.Later) return records;
    const QByteArray header = Header(*bytes);
    const std::optional<QByteArray> journal = JournalFor(std::move(files), header);
    if (!journal) return records;
    ListImage image(std::move(*records));
    DecodeEach(*journal, header, [&](ListChange&& change) { image.Take(change); }, replaced, nullptr, nullptr);
    return image.Records();
}

QList<DownloadRecord> ListJournal::Load(const QString& listPath, ListOnDisk* disk)
{
    // Places that stay where they are while the next ones are made, a row per part.
    std::vector<std::deque<DownloadRecord>> read(MaxParts);
    std::vector<std::vector<bool>> gone(MaxParts);
    const auto next = [&](int part) -> DownloadRecord& { return read[std::size_t(part)].emplace_back(); };
    const auto drop = [&](int part, qsizetype i) {
        auto& row = gone[std::size_t(part)];
        row.resize(read[std::size_t(part)].size());
        row[std::size_t(i)] = true;
    };
    if (!Load(listPath, disk, next, drop)) return {};
    QList<DownloadRecord> records;
    for (std::size_t p = 0; p < read.size(); ++p) {
        gone[p].resize(read[p].size());
        for (std::size_t i = 0; i < read[p].size(); ++i)
            if (!gone[p][i]) records.append(std::move(read[p][i]));
    }
    return records;
}

bool ListJournal::Load(const QString& listPath, ListOnDisk* disk, const std::function<DownloadRecord&(int part)>& next,
                       const std::function<void(int part, qsizetype i)>& drop)
{
    if (disk) *disk = {};
    const QString journalPath = PathFor(listPath);
    // The bytes may borrow the mapping's pages: nothing of them outlives this call.
    std::unique_ptr<MappedList> mapping;
    std::optional<QByteArray> list;
    bool listBad = false;
    try {
        list = ReadList(listPath, mapping);
    } catch (const IoError&) {
        // Unreadable: there are no bytes to copy, but its journal is still kept.
        listBad = true;
    }
    // The list's digest, which picks its journal (a long list's takes a
    // while), is taken on another thread while its records are read. Made
    // after the mapping: done before it goes.
    JournalFiles files;
    std::future<QByteArray> digest;
    if (list) {
        files = ReadJournals(listPath);
        digest = std::async(std::launch::async, [bytes = QByteArrayView(*list)] { return HeaderFor(HexSha256(bytes)); });
    }

    // Each record is read straight into its place, a long list in parts
    // side by side, each part of a few megabytes; the journal's changes are
    // applied where they stand.
    std::vector<std::vector<DownloadRecord*>> parts(MaxParts);
    int counted = 1;
    bool parsed = false;
    bool replaced = false;
    if (list) {
        const int cores = int(std::max(1U, std::thread::hardware_concurrency()));
        const int wanted = int(std::clamp<qsizetype>(list->size() / PartBytes, 1, std::min(MaxParts, cores)));
        for (auto& part : parts) part.reserve(std::size_t(list->size() / 1024 / wanted + 16));
        try {
            parsed = JsonContext::ReadDownloadRecords(
                *list, wanted,
                [&](int part) -> DownloadRecord& { return *parts[std::size_t(part)].emplace_back(&next(part)); },
                &counted, &replaced);
        } catch (const std::exception&) {
            listBad = true;
        }
    }
    for (std::size_t p = std::size_t(counted); p < parts.size(); ++p)
        for (std::size_t i = 0; i < parts[p].size(); ++i) drop(int(p), qsizetype(i));
    // The list's places in order, each with its part and count within it;
    // the journal's new records go after the last part's.
    struct Place {
        DownloadRecord* Record;
        int Part;
        qsizetype At;
    };
    std::vector<Place> places;
    const int last = counted - 1;
    qsizetype lastCount = qsizetype(parts[std::size_t(last)].size());
    if (list && !listBad) {
        std::size_t total = 0;
        for (int p = 0; p < counted; ++p) total += parts[std::size_t(p)].size();
        places.reserve(total);
        for (int p = 0; p < counted; ++p)
            for (std::size_t i = 0; i < parts[std::size_t(p)].size(); ++i)
                places.push_back(Place{parts[std::size_t(p)][i], p, qsizetype(i)});
    }
    // An unreadable journal cannot be copied either: the list loads as last written whole.
    QByteArray header;
    std::optional<QByteArray> journal;
    bool nextJournal = false;
    if (digest.valid()) {
        header = digest.get();
        journal = JournalFor(std::move(files), header, &nextJournal);
    } else {
        try {
            journal = ReadAll(journalPath);
        } catch (const IoError&) {
        }
    }
    const auto keepJournal = [&] {
        if (journal) KeepBadCopy(journalPath, BadJournalHeader(list) + *journal);
    };
    if (listBad) {
        if (list) KeepBadCopy(listPath, *list);
        keepJournal();
        return false;
    }
    if (!list) {
        // No list: whatever whole entries the journal holds would go with the next save.
        if (journal && HasWholeEntryFrom(*journal, 0)) keepJournal();
        return true;
    }

    bool dropped = false;
    qsizetype used = 0;
    if (journal) {
        // As ListImage applies them: a known id changes at its first
        // occurrence, an unknown one is appended, a removed one dropped.
        QHash<QString, qsizetype> index;
        std::vector<bool> gone;
        bool indexed = false;
        DecodeEach(
            *journal, header,
            [&](ListChange&& change) {
                if (!indexed) {
                    indexed = true;
                    index.reserve(qsizetype(places.size()));
                    for (std::size_t i = places.size(); i-- > 0;)
                        if (const auto& id = places[i].Record->Id) index.insert(*id, qsizetype(i));
                }
                const auto found = index.constFind(change.Id);
                if (!change.Record) {
                    if (found == index.cend()) return;
                    gone.resize(places.size());
                    gone[std::size_t(*found)] = true;
                    index.erase(found);
                } else if (found != index.cend()) {
                    *places[std::size_t(*found)].Record = std::move(*change.Record);
                } else {
                    index.insert(change.Id, qsizetype(places.size()));
                    places.push_back(Place{&next(last), last, lastCount++});
                    *places.back().Record = std::move(*change.Record);
                }
            },
            &replaced, &dropped, &used);
        for (std::size_t i = 0; i < gone.size(); ++i)
            if (gone[i]) drop(places[i].Part, places[i].At);
    }
    // Characters that had to be replaced are lost at the next save unless
    // the original bytes are kept too.
    if (replaced) KeepBadCopy(listPath, *list);
    if (replaced || dropped) keepJournal();
    if (disk) {
        disk->ListBytes = list->size();
        if (journal) disk->JournalBytes = journal->size();
        disk->Header = header;
        // An entry appended after a torn one, or to a journal of another list, would never be read.
        // A journal without this list's header (empty, say) would never be read either.
        disk->Appendable = parsed && !replaced && !dropped && !nextJournal && (!journal || (used > 0 && used == journal->size()));
    }
    return true;
}

} // namespace Tarnfetch::Core
