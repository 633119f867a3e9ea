/*
 * Parses ISO dates and converts between calendar fields and ticks, which are 100 ns steps counted
 * from 0001-01-01. ParseIsoDateTime yields the clock time as written and keeps the zone suffix
 * apart. ToDateTime and ToDateTimeOffset then apply that suffix in different ways, and both refuse
 * an instant outside the tick range. CivilFromTicks goes the opposite way, from ticks to fields.
 * Bad input gives an empty optional.
 */
#include "core/model/JsonDateTime.h"

#include <algorithm>

namespace Tarnfetch::Core {
namespace {

// Days from 0001-01-01 to 1970-01-01.
constexpr qint64 DaysToUnixEpoch = 719'162;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr qint64 DaysFromCivil(int y, int m, int d)
{
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before.
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = unsigned((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-03-01 era is 5 and doe
    // is 0, giving 730485 - 719468 = 11017.
    return era * 146097 + qint64(doe) - 719468;
}

constexpr bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int DaysInMonth(int y, int m)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

bool Digits(std::string_view s, std::size_t at, std::size_t count, int& out)
{
    // Checks the bounds itself, so callers may pass a position past the end. out is set only on
    // success.
    if (at + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

} // namespace

CivilTime CivilFromTicks(qint64 ticks)
{
    CivilTime t;
    const qint64 days = ticks / TicksPerDay;
    qint64 rest = ticks % TicksPerDay;
    // Days since 0000-03-01. For ticks 0 this is 306, the tenth month after March, so the result
    // is 1 January, and the year is raised from 0 to 1.
    const qint64 z = days - DaysToUnixEpoch + 719468;
    const qint64 era = z / 146097; // z is never negative for ticks >= 0
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    t.Day = int(doy - (153 * mp + 2) / 5 + 1);
    t.Month = int(mp < 10 ? mp + 3 : mp - 9);
    t.Year = int(qint64(yoe) + era * 400 + (t.Month <= 2));
    t.Hour = int(rest / (3600 * TicksPerSecond));
    rest %= 3600 * TicksPerSecond;
    t.Minute = int(rest / TicksPerMinute);
    rest %= TicksPerMinute;
    t.Second = int(rest / TicksPerSecond);
    t.Fraction = int(rest % TicksPerSecond);
    return t;
}

std::optional<IsoDateTime> ParseIsoDateTime(std::string_view s)
{
    int year, month, day;
    // The length is tested first, so that indexing s[4] and s[7] stays in range.
    if (s.size() < 10 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-'
        || !Digits(s, 8, 2, day))
        return std::nullopt;
    // The month must be checked before DaysInMonth uses it as an index. 2023-02-29 is refused
    // here.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;

    int hour = 0, minute = 0, second = 0;
    qint64 fraction = 0;
    IsoDateTime r;
    std::size_t i = 10;
    if (i < s.size()) {
        // A date alone means midnight without a zone; once a T follows, hour and minute are
        // required.
        if (s[i] != 'T' || !Digits(s, i + 1, 2, hour) || i + 3 >= s.size() || s[i + 3] != ':'
            || !Digits(s, i + 4, 2, minute))
            return std::nullopt;
        i += 6;
        if (i < s.size() && s[i] == ':') {
            if (!Digits(s, i + 1, 2, second)) return std::nullopt;
            i += 3;
            if (i < s.size() && s[i] == '.') {
                ++i;
                const std::size_t start = i;
                for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
                    // Digits beyond 100 ns are dropped.
                    if (i - start < 7) fraction = fraction * 10 + (s[i] - '0');
                }
                if (i == start) return std::nullopt;
                // Scales short fractions to seven digits: .5 becomes 5000000 ticks, half a second.
                for (std::size_t k = i - start; k < 7; ++k) fraction *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (i < s.size()) {
            if (s[i] == 'Z') {
                r.Zone = IsoDateTime::Suffix::Utc;
                ++i;
            } else if (s[i] == '+' || s[i] == '-') {
                const bool negative = s[i] == '-';
                int oh, om = 0;
                if (!Digits(s, i + 1, 2, oh)) return std::nullopt;
                i += 3;
                // The minutes of an offset may be left out, so +02 reads as 120 minutes.
                if (i < s.size()) {
                    if (s[i] != ':' || !Digits(s, i + 1, 2, om)) return std::nullopt;
                    i += 3;
                }
                if (om > 59) return std::nullopt;
                const int minutes = oh * 60 + om;
                if (minutes > MaxOffsetMinutes) return std::nullopt;
                r.Zone = IsoDateTime::Suffix::Offset;
                r.OffsetMinutes = negative ? -minutes : minutes;
            }
            // Anything left after the suffix makes the whole text invalid.
            if (i != s.size()) return std::nullopt;
        }
    }
    const qint64 days = DaysFromCivil(year, month, day) + DaysToUnixEpoch;
    r.Ticks = days * TicksPerDay + (hour * 3600LL + minute * 60LL + second) * TicksPerSecond + fraction;
    return r;
}

std::optional<DateTime> ToDateTime(const IsoDateTime& v)
{
    switch (v.Zone) {
    case IsoDateTime::Suffix::None:
        return DateTime{v.Ticks, DateTimeKind::Unspecified};
    case IsoDateTime::Suffix::Utc:
        return DateTime{v.Ticks, DateTimeKind::Utc};
    case IsoDateTime::Suffix::Offset: {
        // 12:00+02:00 becomes 10:00 UTC and then this machine's local time; the written offset is
        // not kept.
        const qint64 utc = v.Ticks - qint64(v.OffsetMinutes) * TicksPerMinute;
        if (utc < 0 || utc > MaxTicks) return std::nullopt;
        DateTime local = DateTime{utc, DateTimeKind::Utc}.ToLocal();
        // The shift to local time can cross either end of the range even when the UTC value lies
        // inside it.
        local.Ticks = std::clamp<qint64>(local.Ticks, 0, MaxTicks);
        return local;
    }
    }
    return std::nullopt;
}

std::optional<DateTimeOffset> ToDateTimeOffset(const IsoDateTime& v)
{
    qint32 offset = v.OffsetMinutes;
    if (v.Zone == IsoDateTime::Suffix::None) {
        // Without a suffix the time counts as local, and the offset is its distance from UTC:
        // 12:00 local at 10:00 UTC gives 120.
        const qint64 utc = DateTime{v.Ticks, DateTimeKind::Local}.ToUtc().Ticks;
        offset = qint32((v.Ticks - utc) / TicksPerMinute);
    } else if (v.Zone == IsoDateTime::Suffix::Utc) {
        offset = 0;
    }
    const qint64 utc = v.Ticks - qint64(offset) * TicksPerMinute;
    if (utc < 0 || utc > MaxTicks) return std::nullopt;
    // The ticks stay the clock time as written; the UTC value serves only the range check.
    return DateTimeOffset{v.Ticks, offset};
}

} // namespace Tarnfetch::Core
