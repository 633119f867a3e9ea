#pragma once

#include <QtGlobal>
#include <compare>

namespace Tarnfetch::Core {

// Ticks are 100-ns units since 0001-01-01T00:00:00 on the proleptic Gregorian calendar.
inline constexpr qint64 TicksPerSecond = 10'000'000;
inline constexpr qint64 TicksPerMinute = 60 * TicksPerSecond;
inline constexpr qint64 TicksPerDay = 86'400 * TicksPerSecond;
// Ticks of 1970-01-01T00:00:00.
inline constexpr qint64 UnixEpochTicks = 621'355'968'000'000'000;
// Ticks of 9999-12-31T23:59:59.9999999.
inline constexpr qint64 MaxTicks = 3'155'378'975'999'999'999;

enum class DateTimeKind { Unspecified = 0, Utc = 1, Local = 2 };

// A point in time that also says whether it is UTC, local or unspecified.
// The default value (0 ticks, unspecified) stands for "never".
struct DateTime {
    qint64 Ticks = 0;
    DateTimeKind Kind = DateTimeKind::Unspecified;

    static DateTime UtcNow();
    static DateTime FromUnixMilliseconds(qint64 ms) { return {UnixEpochTicks + ms * 10'000, DateTimeKind::Utc}; }
    qint64 ToUnixMilliseconds() const { return (Ticks - UnixEpochTicks) / 10'000; }
    bool IsNever() const { return Ticks == 0; }

    // The same instant in UTC (a local value is converted with the machine's offset).
    DateTime ToUtc() const;
    // The same instant as local time.
    DateTime ToLocal() const;

    bool operator==(const DateTime&) const = default;
};

// A point in time with its offset from UTC. Ticks are the clock time at that offset.
struct DateTimeOffset {
    qint64 Ticks = 0;
    qint32 OffsetMinutes = 0;

    static DateTimeOffset FromUtc(const DateTime& utc) { return {utc.Ticks, 0}; }
    qint64 UtcTicks() const { return Ticks - qint64(OffsetMinutes) * TicksPerMinute; }
    bool operator==(const DateTimeOffset&) const = default;
};

// Offset of local time from UTC at the given UTC instant, in minutes.
qint32 LocalOffsetMinutes(qint64 utcTicks);

} // namespace Tarnfetch::Core
