#include "core/model/DateTime.h"

#include <chrono>
#include <ctime>

namespace Tarnfetch::Core {

DateTime DateTime::UtcNow()
{
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return {UnixEpochTicks + ns / 100, DateTimeKind::Utc};
}

qint32 LocalOffsetMinutes(qint64 utcTicks)
{
    const std::time_t t = static_cast<std::time_t>((utcTicks - UnixEpochTicks) / TicksPerSecond);
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<qint32>(local.tm_gmtoff / 60);
}

DateTime DateTime::ToUtc() const
{
    if (Kind != DateTimeKind::Local) return {Ticks, DateTimeKind::Utc};
    // Find the offset at the instant this local time names; one correction
    // step settles it except inside a daylight-saving gap.
    qint64 guess = Ticks - qint64(LocalOffsetMinutes(Ticks)) * TicksPerMinute;
    guess = Ticks - qint64(LocalOffsetMinutes(guess)) * TicksPerMinute;
    return {guess, DateTimeKind::Utc};
}

DateTime DateTime::ToLocal() const
{
    if (Kind == DateTimeKind::Local) return *this;
    return {Ticks + qint64(LocalOffsetMinutes(Ticks)) * TicksPerMinute, DateTimeKind::Local};
}

} // namespace Tarnfetch::Core
