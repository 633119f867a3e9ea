#pragma once

// The IP block list: a sorted table of merged IPv4 ranges, read from an
// ipfilter.dat, guard.p2p, CIDR or plain-address list (one file may mix them).
//
// Threads: Load and Clear run on the UI thread; IsBlocked and Ranges may be
// called from any thread. The table is never changed in place: a load or a
// clear publishes a new one whole. The torrent service owns one.

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Tarnfetch::Core {

class IpFilter {
public:
    struct IpRange {
        quint32 Start = 0;
        quint32 End = 0;  // inclusive, never below Start
        auto operator<=>(const IpRange&) const = default;
    };
    using Table = std::shared_ptr<const std::vector<IpRange>>;

    // Reads the list unless force is false and the same path with the same
    // write time is loaded already. Returns the number of merged ranges, 0
    // after a failure, which clears the table and keeps the reason.
    qint32 Load(const QString& path, bool force);
    void Clear();

    // An IPv4 address in dotted form, or IPv6 (an IPv4-mapped address is
    // tested as its IPv4 address; any other IPv6 address is never blocked).
    // Unparsable text is not blocked.
    bool IsBlocked(const QString& address) const;
    bool IsBlocked(quint32 address) const;

    // The current table (never null), read once by the caller.
    Table Ranges() const;
    // Why the last load failed (missing or unreadable file); empty otherwise.
    QString LastError() const { return m_lastError; }
    std::optional<QString> LoadedPath() const { return m_loadedPath; }

    static bool TryParseLine(QStringView line, IpRange& range);
    static bool TryParseIPv4(QStringView text, quint32& address);
    // Sorts list in place and merges overlapping and adjacent ranges.
    static std::vector<IpRange> MergeRanges(std::vector<IpRange>& list);
    // The ranges of a whole list text (CR, LF or CR LF line ends), in file order.
    static std::vector<IpRange> ParseText(QStringView text);

private:
    void Publish(Table table);

    // Replaced whole, read once per lookup from any thread. The lock covers
    // only the copy of the reference (libstdc++'s atomic shared_ptr is opaque
    // to the thread checker); lookups run on their own copy.
    mutable std::mutex m_rangesLock;
    Table m_ranges;
    // UI thread only.
    std::optional<QString> m_loadedPath;
    timespec m_loadedWriteTime {};
    QString m_lastError;
};

} // namespace Tarnfetch::Core
