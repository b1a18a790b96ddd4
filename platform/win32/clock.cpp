/*
 * Reads the system's clocks and the calling thread's id, turning Windows structures into the
 * program's own types.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ull;

} // namespace

LocalTime NowLocal() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    LocalTime t;
    t.year = now.wYear;
    t.month = now.wMonth;
    t.day = now.wDay;
    t.hour = now.wHour;
    t.minute = now.wMinute;
    t.second = now.wSecond;
    t.millisecond = now.wMilliseconds;
    return t;
}

std::int64_t NowUnixSeconds() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // The time comes in two 32-bit halves; the high one must be widened before it can be shifted
    // by 32.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Signed, so a clock set before 1970 gives a negative count instead of a huge one.
    return (static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpochInFileTime)) /
           10000000;
}

std::uint64_t TickCountMs() {
    return ::GetTickCount64();
}

std::uint32_t OsThreadId() {
    return ::GetCurrentThreadId();
}

} // namespace platform
