/*
 * Turns a block list file into a table of IPv4 ranges and tells whether an address falls in one.
 * Loading decodes the text, parses it line by line, sorts and merges the ranges, and publishes the
 * result as a new immutable table. Lookups take a shared reference to the current table and search
 * it without holding the lock, so a reload never disturbs a search under way. The lock covers only
 * the table pointer, not the remembered path, time and error, so loads and clears must not overlap
 * each other.
 */
#include "core/torrent/IpFilter.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace Tarnfetch::Core {

namespace {

IpFilter::Table EmptyTable()
{
    static const IpFilter::Table empty = std::make_shared<const std::vector<IpFilter::IpRange>>();
    return empty;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Leaves value untouched on failure. Digits are read as decimal even after a leading zero, so
// "010" is 10.
bool TryParseByte(QStringView part, quint32& value)
{
    part = part.trimmed();
    if (part.isEmpty()) return false;
    quint32 v = 0;
    for (QChar c : part) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c.unicode() - u'0');
        if (v > 255) return false;  // leading zeros stay at 0, so any excess is a real overflow
    }
    value = v;
    return true;
}

// Two digits at most keep the value below 100, so it cannot overflow; "024" is refused for its
// length and "33" for its value.
bool TryParsePrefix(QStringView text, int& prefix)
{
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 2) return false;
    int v = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c.unicode() - u'0');
    }
    if (v > 32) return false;
    prefix = v;
    return true;
}

QString DecodeList(const QByteArray& bytes)
{
    // A UTF-16 byte-order mark selects the decoder and is cut off; anything else is read as UTF-8.
    const bool le = bytes.startsWith("\xFF\xFE");
    const bool be = bytes.startsWith("\xFE\xFF");
    if (le || be) {
        QStringDecoder decoder(le ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
        return decoder(QByteArrayView(bytes).sliced(2));
    }
    // A UTF-8 byte-order mark is dropped by the decoder.
    QStringDecoder decoder(QStringConverter::Utf8);
    return decoder(bytes);
}

} // namespace

bool IpFilter::TryParseIPv4(QStringView text, quint32& address)
{
    address = 0;
    quint32 result = 0;
    int parts = 0;
    qsizetype from = 0;
    for (;;) {
        const qsizetype dot = text.indexOf(u'.', from);
        const QStringView part = dot < 0 ? text.sliced(from) : text.sliced(from, dot - from);
        quint32 v = 0;
        // Counting first stops a fifth part before it could shift the first one out.
        if (++parts > 4 || !TryParseByte(part, v)) return false;
        result = (result << 8) | v;
        if (dot < 0) break;
        from = dot + 1;
    }
    if (parts != 4) return false;
    address = result;
    return true;
}

bool IpFilter::TryParseLine(QStringView line, IpRange& range)
{
    range = {};
    QStringView t = line.trimmed();
    if (t.isEmpty()) return false;
    if (t.startsWith(u'#') || t.startsWith(u"//") || t.startsWith(u';')) return false;

    // guard.p2p: "description:first-last"; the text after the last colon.
    if (const qsizetype colon = t.lastIndexOf(u':'); colon >= 0) {
        const QStringView after = t.sliced(colon + 1).trimmed();
        if (after.contains(u'-') || after.contains(u'.')) t = after;
    }
    // ipfilter.dat: "first - last , level , description".
    if (const qsizetype comma = t.indexOf(u','); comma > 0) t = t.first(comma).trimmed();

    quint32 a = 0;
    quint32 b = 0;
    if (const qsizetype dash = t.indexOf(u'-'); dash > 0) {
        if (!TryParseIPv4(t.first(dash), a) || !TryParseIPv4(t.sliced(dash + 1), b)) return false;
        // Bounds written in reverse are swapped, as lookups and merging need Start <= End.
        range = {std::min(a, b), std::max(a, b)};
        return true;
    }
    if (const qsizetype slash = t.indexOf(u'/'); slash > 0) {
        int prefix = 0;
        if (!TryParseIPv4(t.first(slash), a) || !TryParsePrefix(t.sliced(slash + 1), prefix)) return false;
        const quint32 mask = prefix == 0 ? 0u : ~quint32(0) << (32 - prefix);
        range = {a & mask, (a & mask) | ~mask};
        return true;
    }
    if (!TryParseIPv4(t, a)) return false;
    range = {a, a};
    return true;
}

// Sorts the caller's list in place, then joins ranges that overlap or touch: 1-5, 6-9 and 20-30
// become 1-9 and 20-30. The binary search in IsBlocked depends on this order and on the gaps.
std::vector<IpFilter::IpRange> IpFilter::MergeRanges(std::vector<IpRange>& list)
{
    std::vector<IpRange> merged;
    if (list.empty()) return merged;
    std::sort(list.begin(), list.end());
    IpRange current = list.front();
    for (size_t i = 1; i < list.size(); ++i) {
        const IpRange& next = list[i];
        // 64-bit so that a range ending at 255.255.255.255 has no "next address" overflow.
        if (quint64(next.Start) > quint64(current.End) + 1) {
            merged.push_back(current);
            current = next;
        } else {
            // The larger end is kept because the next range may lie wholly inside: 1-100 followed
            // by 5-10 must still end at 100.
            current.End = std::max(current.End, next.End);
        }
    }
    merged.push_back(current);
    return merged;
}

// Lines that do not parse are skipped without an error. The ranges come back in file order and may
// overlap.
std::vector<IpFilter::IpRange> IpFilter::ParseText(QStringView text)
{
    std::vector<IpRange> list;
    qsizetype from = 0;
    const qsizetype n = text.size();
    while (from <= n) {
        qsizetype end = from;
        while (end < n && text[end] != u'\r' && text[end] != u'\n') ++end;
        IpRange r;
        if (end > from && TryParseLine(text.sliced(from, end - from), r)) list.push_back(r);
        if (end >= n) break;
        // CR LF counts as one line break; a lone CR or LF also ends a line.
        from = end + (text[end] == u'\r' && end + 1 < n && text[end + 1] == u'\n' ? 2 : 1);
    }
    return list;
}

// Returns the number of ranges after merging. Any failure empties the table, returns 0 and leaves
// the reason in m_lastError, so an older list does not stay in force.
qint32 IpFilter::Load(const QString& path, bool force)
{
    if (path.trimmed().isEmpty()) {
        Clear();
        return 0;
    }
    struct stat st {};
    const bool found = ::stat(QFile::encodeName(path).constData(), &st) == 0;
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (!found || !S_ISREG(st.st_mode)) {
        // Clear also empties m_lastError, so the reason is set after it here and in the failures
        // below.
        Clear();
        // errno says something only when stat failed (a FIFO or a device is found, just not a file).
        m_lastError = found ? QStringLiteral("not a regular file") : QString::fromLocal8Bit(std::strerror(error));
        return 0;
    }
    // An unchanged file is not read again. Clear forgets path and time, so a failed load is never
    // taken for a current one.
    if (!force && m_loadedPath == path && SameTime(st.st_mtim, m_loadedWriteTime))
        return qint32(Ranges()->size());

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString reason = file.errorString();
        Clear();
        m_lastError = reason;
        return 0;
    }
    const QByteArray bytes = file.readAll();
    // A read that broke off counts as a failure, so half a list is never published.
    if (file.error() != QFileDevice::NoError) {
        const QString reason = file.errorString();
        Clear();
        m_lastError = reason;
        return 0;
    }
    file.close();

    std::vector<IpRange> list = ParseText(DecodeList(bytes));
    auto table = std::make_shared<const std::vector<IpRange>>(MergeRanges(list));
    const auto count = qint32(table->size());
    Publish(std::move(table));
    m_loadedPath = path;
    // This time was taken before reading, so a later write that changes it makes the next Load
    // read the file again.
    m_loadedWriteTime = st.st_mtim;
    m_lastError.clear();
    return count;
}

// After the swap the parameter holds the old table, which is released only once the guard is gone.
// Searches still using it keep it alive.
void IpFilter::Publish(Table table)
{
    std::lock_guard guard(m_rangesLock);
    m_ranges.swap(table);
}

void IpFilter::Clear()
{
    Publish(EmptyTable());
    m_loadedPath.reset();
    m_loadedWriteTime = {};
    m_lastError.clear();
}

IpFilter::Table IpFilter::Ranges() const
{
    std::lock_guard guard(m_rangesLock);
    // The pointer may be null before the first load; callers always get a table.
    return m_ranges ? m_ranges : EmptyTable();
}

bool IpFilter::IsBlocked(quint32 v) const
{
    const Table table = Ranges();
    const auto& ranges = *table;
    if (ranges.empty()) return false;
    // Signed, because high drops to -1 when v lies below the first range.
    qsizetype low = 0;
    qsizetype high = qsizetype(ranges.size()) - 1;
    while (low <= high) {
        const qsizetype middle = low + (high - low) / 2;
        if (v < ranges[middle].Start) high = middle - 1;
        else if (v <= ranges[middle].End) return true;
        else low = middle + 1;
    }
    return false;
}

bool IpFilter::IsBlocked(const QString& address) const
{
    // With no ranges loaded the address is not even parsed.
    if (Ranges()->empty()) return false;
    const QByteArray text = address.trimmed().toLatin1();
    in_addr v4 {};
    // The table holds addresses in host byte order, hence ntohl.
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1) return IsBlocked(quint32(ntohl(v4.s_addr)));
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, text.constData(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    const auto* b = v6.s6_addr;
    return IsBlocked(quint32(b[12]) << 24 | quint32(b[13]) << 16 | quint32(b[14]) << 8 | quint32(b[15]));
}

} // namespace Tarnfetch::Core
