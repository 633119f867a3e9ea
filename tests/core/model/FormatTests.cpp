/*
 * Pins the exact text Format gives for byte counts, speeds and remaining times. Each test walks a
 * table of inputs and expected strings, turning the UTF-8 literals into QString so that signs such
 * as ∞ compare properly. The language switch is shared state, so the one test that changes it has
 * to put it back.
 */
#include "core/model/Format.h"
#include "core/model/L.h"

#include <gtest/gtest.h>
#include <limits>

using Tarnfetch::L;
using Tarnfetch::Core::Format;

namespace {
QString U(const char* utf8) { return QString::fromUtf8(utf8); }
constexpr qint64 KB = 1024, TB = KB * KB * KB * KB;
} // namespace

TEST(Format, Size)
{
    // Three significant digits are kept: two decimals below 10, one below 100, then none. 1048575
    // bytes are 1023.999 KB, which rounds to 1024 KB without moving up to MB.
    const struct { qint64 bytes; const char* text; } cases[] = {
        {-1, "?"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {10239, "10.00 KB"}, // 9.999 KB rounds after the unit is chosen
        {10240, "10.0 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.00 MB"},
        {TB + TB / 2, "1.50 TB"},
        {1024 * TB, "1024 TB"},
        {std::numeric_limits<qint64>::max(), "8388608 TB"},
        // Exact halves round away from zero, not to even.
        {1152, "1.13 KB"},    // 1.125
        {10496, "10.3 KB"},   // 10.25
        {102912, "101 KB"},   // 100.5
        {1126, "1.10 KB"},    // 1.0996...
    };
    for (const auto& c : cases) EXPECT_EQ(Format::Size(c.bytes), U(c.text)) << c.bytes;
}

TEST(Format, Speed)
{
    // A rate below 1 or NaN gives no text. Fractions of a byte are cut, so 1.9 shows as 1.
    const struct { double rate; const char* text; } cases[] = {
        {0.5, ""},
        {0, ""},
        {-100, ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {1.9, "1 B/s"},
        {1536, "1.50 KB/s"},
        {1e300, "8388608 TB/s"}, // saturates at the largest count
    };
    for (const auto& c : cases) EXPECT_EQ(Format::Speed(c.rate), U(c.text)) << c.rate;
}

TEST(Format, Eta)
{
    // 8553600 s is exactly 99 days, the last value before ∞.
    const struct { qint64 remaining; double rate; const char* text; } cases[] = {
        {0, 10, ""},
        {-5, 10, ""},
        {10, 0.5, ""},
        {10, std::numeric_limits<double>::quiet_NaN(), ""},
        {1, 2, "0:01"},
        {5, 1, "0:05"},
        {750, 1, "12:30"},
        {7199, 2, "1:00:00"}, // 3599.5 s rounds up
        {3600, 1, "1:00:00"},
        {11229, 1, "3:07:09"},
        {86399, 1, "23:59:59"},
        {86400, 1, "1d 0h"},
        {190800, 1, "2d 5h"},
        {8553600, 1, "99d 0h"},
        {8553601, 1, "∞"},
    };
    for (const auto& c : cases) EXPECT_EQ(Format::Eta(c.remaining, c.rate), U(c.text)) << c.remaining << " at " << c.rate;

    L::SetVietnamese(true);
    EXPECT_EQ(Format::Eta(190800, 1), U("2n 5g"));
    L::SetVietnamese(false);
}
