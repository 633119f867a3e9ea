#include "core/model/Format.h"

#include "core/model/L.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Tarnfetch::Core {
namespace {

constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
constexpr int kLastUnit = 4;

// The digits of a non-negative value with this many decimals. Like .NET's
// custom formats ("0.00"), the value is first taken to 15 significant digits
// and then rounded half away from zero, so 1.125 shows as 1.13.
QString Fixed(double value, int decimals)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.14e", value); // d.dddddddddddddde±x
    QByteArray digits(1, buf[0]);
    digits.append(buf + 2, 14);
    int whole = std::atoi(std::strchr(buf, 'e') + 1) + 1; // digits before the point

    qsizetype keep = whole + decimals;
    if (keep < 0) {
        digits.clear();
    } else if (keep < digits.size()) {
        const bool up = digits[keep] >= '5';
        digits.truncate(keep);
        if (up) {
            qsizetype i = keep - 1;
            while (i >= 0 && digits[i] == '9') digits[i--] = '0';
            if (i >= 0) {
                ++digits[i];
            } else {
                digits.prepend('1');
                ++keep;
            }
        }
    } else {
        digits.append(QByteArray(keep - digits.size(), '0'));
    }
    // digits now hold value × 10^decimals as a whole number.
    if (digits.size() <= decimals) digits.prepend(QByteArray(decimals + 1 - digits.size(), '0'));
    QByteArray text = digits.left(digits.size() - decimals);
    while (text.size() > 1 && text[0] == '0') text.remove(0, 1);
    if (decimals > 0) text += '.' + digits.right(decimals);
    return QString::fromLatin1(text);
}

QString TwoDigits(qint64 n) { return QString::number(n).rightJustified(2, u'0'); }

} // namespace

QString Format::Size(qint64 bytes)
{
    if (bytes < 0) return QStringLiteral("?");
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < kLastUnit) {
        value /= 1024;
        ++unit;
    }
    // The unit is chosen before rounding: 1048575 bytes show as "1024 KB".
    const int decimals = unit == 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
    return Fixed(value, decimals) + u' ' + QLatin1String(kUnits[unit]);
}

QString Format::Speed(double bytesPerSecond)
{
    if (!(bytesPerSecond >= 1)) return QString();
    const qint64 whole = bytesPerSecond >= 0x1p63 ? std::numeric_limits<qint64>::max()
                                                   : static_cast<qint64>(bytesPerSecond);
    return Size(whole) + QStringLiteral("/s");
}

QString Format::Eta(qint64 remaining, double bytesPerSecond)
{
    if (remaining <= 0 || !(bytesPerSecond >= 1)) return QString();
    const double seconds = static_cast<double>(remaining) / bytesPerSecond;
    if (seconds > 8553600) return QStringLiteral("∞"); // more than 99 days
    const qint64 total = static_cast<qint64>(std::ceil(seconds));
    const qint64 days = total / 86400;
    const qint64 hours = total / 3600;
    const qint64 minutes = total / 60 % 60;
    const qint64 secs = total % 60;
    if (days > 0) return Tarnfetch::L::F("{0}d {1}h", days, hours % 24);
    if (hours > 0) return QStringLiteral("%1:%2:%3").arg(QString::number(hours), TwoDigits(minutes), TwoDigits(secs));
    return QStringLiteral("%1:%2").arg(QString::number(total / 60), TwoDigits(secs));
}

} // namespace Tarnfetch::Core
