/*
 * Takes dates and Unix time from the wall clock but tick counts from the monotonic clock, so
 * differences between ticks do not jump when the system time is set.
 */
#include "platform/clock.h"

#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

LocalTime NowLocal() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    LocalTime t;
    // tm counts years from 1900 and months from 0: 124 and 0 become January 2024.
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

std::int64_t NowUnixSeconds() {
    return static_cast<std::int64_t>(time(nullptr));
}

std::uint64_t TickCountMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

std::uint32_t OsThreadId() {
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

} // namespace platform
