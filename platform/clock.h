#pragma once
// Wall-clock and thread facts that log lines and time stamps need.

#include <cstdint>

namespace platform {

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime NowLocal();
// Seconds since 1970-01-01 UTC.
std::int64_t NowUnixSeconds();
// Milliseconds since an arbitrary start (monotonic), like a tick count.
std::uint64_t TickCountMs();
// The operating system's id of the calling thread.
std::uint32_t OsThreadId();

} // namespace platform
