#include "engine/speed_meter.h"

#include "platform/clock.h"

#include <cmath>
#include <cwchar>
#include <utility>

namespace {

constexpr std::uint32_t kSampleIntervalMs = 1000;

std::uint32_t PlatformTick() {
    // The low 32 bits of the monotonic clock behave like a tick count, wrap-around included.
    return static_cast<std::uint32_t>(platform::TickCountMs());
}

template <typename... Args> std::wstring Format(const wchar_t* format, Args... args) {
    wchar_t buffer[128];
    const int written = std::swprintf(buffer, sizeof buffer / sizeof buffer[0], format, args...);
    return written > 0 ? std::wstring(buffer, static_cast<size_t>(written)) : std::wstring();
}

} // namespace

SpeedMeter::SpeedMeter() : SpeedMeter(PlatformTick) {}

SpeedMeter::SpeedMeter(TickSource ticks) : ticks_(std::move(ticks)) {}

void SpeedMeter::Update(double done, double total) {
    cf::KMutexGuard guard(lock_);
    done_ = done;
    total_ = total;
    if (total == 0)
        ResetLocked();

    std::uint32_t now = ticks_();
    if (now == 0)
        now = 1; // 0 marks "no update yet"; a tick that happens to read 0 must not look like that

    if (lastUpdateTick_ == 0) {
        lastDone_ = done;
        lastUpdateTick_ = now;
        speedText_ = L"0KB/s";
        return;
    }

    windowBytes_ += done - lastDone_;
    // Never negative, and a figure that is no number (or endless) must not stick to every later
    // sample.
    if (!(windowBytes_ >= 0) || windowBytes_ == HUGE_VAL)
        windowBytes_ = 0;

    // Unsigned difference: correct across the wrap of the tick count.
    if (static_cast<std::uint32_t>(now - lastSampleTick_) < kSampleIntervalMs) {
        lastUpdateTick_ = now;
        lastDone_ = done;
        return;
    }

    const double kilobytes = windowBytes_ / 1024;
    if (kilobytes > 0)
        secondsLeft_ = SaturatingInt32((total - done) / (kilobytes * 1024));
    speedText_ = FormatSpeedText(windowBytes_);
    windowBytes_ = 0;
    lastSampleTick_ = now;
    lastUpdateTick_ = now;
    lastDone_ = done;
}

void SpeedMeter::Reset() {
    cf::KMutexGuard guard(lock_);
    ResetLocked();
}

void SpeedMeter::ResetLocked() {
    done_ = 0;
    total_ = 0;
    lastUpdateTick_ = 0;
    lastDone_ = 0;
    windowBytes_ = 0;
    lastSampleTick_ = 0;
    speedText_.clear();
    secondsLeft_ = 0;
}

SpeedMeter::Reading SpeedMeter::Read() const {
    cf::KMutexGuard guard(lock_);
    return Reading{done_, total_, speedText_, secondsLeft_};
}

std::wstring FormatSpeedText(double bytesPerSecond) {
    const double kilobytes = bytesPerSecond / 1024;
    if (kilobytes >= 1024)
        return Format(L"%.2f MB/s", kilobytes / 1024);
    return Format(L"%.2f KB/s", kilobytes);
}

std::wstring FormatTimeLeft(long seconds) {
    if (seconds <= 0)
        return {};
    const long hours = seconds / 3600;
    const long minutes = seconds % 3600 / 60;
    const long rest = seconds % 60;
    if (hours > 0)
        return Format(L"%ld小时%ld分%ld秒", hours, minutes, rest);
    if (minutes > 0)
        return Format(L"%ld分%ld秒", minutes, rest);
    return Format(L"%ld秒", rest);
}

double ProgressPercent(double done, double total) {
    // Whole bytes of 0 or less, and NaN, give no percentage (comparisons with NaN are false).
    if (!(total >= 1))
        return 0;
    const double percent = done / total * 100;
    if (!(percent > 0))
        return 0;
    return percent > 100 ? 100 : percent;
}

std::int32_t SaturatingInt32(double value) {
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}
