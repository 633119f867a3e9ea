/*
 * Converts download kinds and statuses to and from their names through two tables shared by both
 * directions, so a name written here parses back to the same value.
 */
#include "core/model/Enums.h"

#include <array>

namespace Tarnfetch::Core {
namespace {

// A name's position is its enum value, so entries must follow the enum's order: "Media" at index 2
// is DownloadKind::Media.
constexpr std::array<const char*, 3> KindNames{"Http", "Torrent", "Media"};
constexpr std::array<const char*, 7> StatusNames{
    "Queued", "Connecting", "Downloading", "Checking", "Paused", "Completed", "Error"};

template <typename E, std::size_t N>
std::optional<E> ParseName(QStringView name, const std::array<const char*, N>& names)
{
    // Digits match no name, so "2" gives nothing rather than Media.
    for (std::size_t i = 0; i < N; ++i)
        if (name.compare(QLatin1StringView(names[i]), Qt::CaseInsensitive) == 0)
            return static_cast<E>(i);
    return std::nullopt;
}

template <typename E, std::size_t N>
QString NameOf(E value, const std::array<const char*, N>& names)
{
    const auto i = static_cast<qint32>(value);
    // The range check keeps unknown values from reading past the table: status 9 becomes "9",
    // status 4 "Paused".
    if (i >= 0 && static_cast<std::size_t>(i) < N) return QString::fromLatin1(names[i]);
    return QString::number(i);
}

} // namespace

QString EnumName(DownloadKind kind) { return NameOf(kind, KindNames); }
QString EnumName(DownloadStatus status) { return NameOf(status, StatusNames); }
std::optional<DownloadKind> ParseDownloadKind(QStringView name) { return ParseName<DownloadKind>(name, KindNames); }
std::optional<DownloadStatus> ParseDownloadStatus(QStringView name)
{
    return ParseName<DownloadStatus>(name, StatusNames);
}

} // namespace Tarnfetch::Core
