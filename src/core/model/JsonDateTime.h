#pragma once

// Calendar arithmetic on 100-ns ticks and the ISO 8601 date-time forms the
// JSON files hold.

#include "core/model/DateTime.h"

#include <optional>
#include <string_view>

namespace Tarnfetch::Core {

// Offsets beyond fourteen hours do not exist and cannot be stored.
inline constexpr qint32 MaxOffsetMinutes = 14 * 60;

struct CivilTime {
    int Year = 1, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
    int Fraction = 0; // 100-ns units, 0..9999999
};

// ticks must lie in 0..MaxTicks.
CivilTime CivilFromTicks(qint64 ticks);

// A date-time text as written: the clock time, and what followed it.
struct IsoDateTime {
    enum class Suffix { None, Utc, Offset };
    qint64 Ticks = 0; // the clock time as written
    Suffix Zone = Suffix::None;
    qint32 OffsetMinutes = 0;
};

// "yyyy-MM-dd", optionally followed by "T" and "HH:mm", "HH:mm:ss" or
// "HH:mm:ss.f..." and then "Z", "+HH", "+HH:mm" (or "-"). Nothing when the
// text is not such a date-time or names no real day and time.
std::optional<IsoDateTime> ParseIsoDateTime(std::string_view text);

// The JSON meanings of a parsed text: Z gives UTC, an offset the same instant
// as local time, no suffix an unspecified time. Nothing when out of range.
std::optional<DateTime> ToDateTime(const IsoDateTime& v);
// Z gives offset zero, no suffix the machine's local offset at that time.
std::optional<DateTimeOffset> ToDateTimeOffset(const IsoDateTime& v);

} // namespace Tarnfetch::Core
