#pragma once
// Progress of one transfer as the windows and the deploy command show it: the last reported byte
// counts, a speed sampled about once a second, and the seconds left at that speed. Workers update
// the meter from their threads; the UI reads it from its own, so every access takes the lock.
//
// Also here: the texts built from it (speed, time left, percentage), so every window and the
// command line word them the same way.

#include "support/mutex.h"

#include <cstdint>
#include <functional>
#include <string>

class SpeedMeter {
public:
    // Millisecond tick source; wraps around like a 32-bit tick count. 0 is never a real tick.
    using TickSource = std::function<std::uint32_t()>;

    // Runs on the platform's monotonic tick count.
    SpeedMeter();
    explicit SpeedMeter(TickSource ticks);
    SpeedMeter(const SpeedMeter&) = delete;
    SpeedMeter& operator=(const SpeedMeter&) = delete;

    // Records bytes done and expected. A total of 0 starts the meter afresh. The first update
    // after a reset only sets the base line (speed "0KB/s"); a speed sample is taken whenever a
    // second or more has passed since the previous sample, so the second update always samples.
    void Update(double done, double total);
    // Forgets everything: numbers 0, speed text empty.
    void Reset();

    struct Reading {
        double done = 0;
        double total = 0;
        std::wstring speedText;
        std::int32_t secondsLeft = 0;
    };
    // One consistent look at the meter.
    Reading Read() const;

    double Done() const { return Read().done; }
    double Total() const { return Read().total; }
    std::wstring SpeedText() const { return Read().speedText; }
    std::int32_t SecondsLeft() const { return Read().secondsLeft; }

private:
    void ResetLocked();

    TickSource ticks_;
    mutable cf::KSectionMutex lock_;
    double done_ = 0;
    double total_ = 0;
    std::uint32_t lastUpdateTick_ = 0; // 0: no update since the last reset
    double lastDone_ = 0;
    double windowBytes_ = 0; // bytes since the last sample, never negative
    std::uint32_t lastSampleTick_ = 0;
    std::wstring speedText_;
    std::int32_t secondsLeft_ = 0;
};

// Speed text of one sample: the bytes of the sample taken as bytes per second.
// "%.2f MB/s" from 1024 KB on, else "%.2f KB/s".
std::wstring FormatSpeedText(double bytesPerSecond);

// Whole seconds as "1小时2分5秒", "2分5秒" or "5秒"; empty for 0 or less.
std::wstring FormatTimeLeft(long seconds);

// done ÷ total × 100, kept within 0 to 100; 0 when total, as whole bytes, is 0 or less, and for
// figures that are not numbers. Safe for any figure a server may send.
double ProgressPercent(double done, double total);

// A figure as a whole 32-bit count: the part before the point, figures beyond the range stop at
// its ends, and NaN reads 0. (A plain cast of such figures is undefined.)
std::int32_t SaturatingInt32(double value);
