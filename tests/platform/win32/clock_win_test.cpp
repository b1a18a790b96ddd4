/*
 * Checks the clock and thread-id calls without a fixed time to compare with: the results are held
 * against the C library's clock, the calendar's ranges and a second reading of the same call.
 */
#include "platform/clock.h"

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ClockTest, UnixSecondsAgreeWithTheCLibrary) {
    // Two readings of the C clock bracket the call, so a second that turns over in between still
    // passes.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t now = NowUnixSeconds();
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(ClockTest, LocalTimeFieldsAreInRange) {
    const LocalTime t = NowLocal();
    EXPECT_GE(t.year, 2024);
    EXPECT_TRUE(t.month >= 1 && t.month <= 12);
    EXPECT_TRUE(t.day >= 1 && t.day <= 31);
    EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
    EXPECT_TRUE(t.minute >= 0 && t.minute <= 59);
    // 60 leaves room for a leap second.
    EXPECT_TRUE(t.second >= 0 && t.second <= 60);
    EXPECT_TRUE(t.millisecond >= 0 && t.millisecond <= 999);
}

TEST(ClockTest, TicksNeverGoBackAndThreadsHaveTheirOwnIds) {
    const std::uint64_t first = TickCountMs();
    EXPECT_GE(TickCountMs(), first);
    std::uint32_t other = 0;
    // join() returns before other is read, so the thread's write is complete.
    std::thread([&] { other = OsThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, OsThreadId());
    EXPECT_EQ(OsThreadId(), OsThreadId());
}

} // namespace
} // namespace platform
