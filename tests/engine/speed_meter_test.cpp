#include "engine/speed_meter.h"

#include <gtest/gtest.h>
#include <limits>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A clock the test moves by hand.
struct ManualClock {
    std::uint32_t now = 50000;
    SpeedMeter::TickSource Source() {
        return [this] { return now; };
    }
};

struct TimeCase {
    long seconds;
    const wchar_t* text;
};

class FormatTimeLeftTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FormatTimeLeftTest, WordsWholeSeconds) {
    EXPECT_EQ(FormatTimeLeft(GetParam().seconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, FormatTimeLeftTest,
                         ::testing::Values(TimeCase{3725, L"1小时2分5秒"}, TimeCase{59, L"59秒"},
                                           TimeCase{0, L""}, TimeCase{-5, L""}, TimeCase{1, L"1秒"},
                                           TimeCase{60, L"1分0秒"}, TimeCase{3600, L"1小时0分0秒"},
                                           TimeCase{7322, L"2小时2分2秒"},
                                           TimeCase{90061, L"25小时1分1秒"}));

struct SpeedCase {
    double bytes;
    const wchar_t* text;
};

class SpeedTextTest : public ::testing::TestWithParam<SpeedCase> {};

// The sample is taken by the meter itself: a base-line update, then one a second later.
TEST_P(SpeedTextTest, SampleOfOneSecondReadsAsBytesPerSecond) {
    ManualClock clock;
    SpeedMeter meter(clock.Source());
    const double total = 10.0 * 1024 * 1024 * 1024;
    meter.Update(0, total);
    clock.now += 1000;
    meter.Update(GetParam().bytes, total);
    EXPECT_EQ(meter.SpeedText(), GetParam().text);
    EXPECT_EQ(FormatSpeedText(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, SpeedTextTest,
                         ::testing::Values(SpeedCase{1572864, L"1.50 MB/s"},
                                           SpeedCase{1048575, L"1024.00 KB/s"},
                                           SpeedCase{1048576, L"1.00 MB/s"},
                                           SpeedCase{512, L"0.50 KB/s"},
                                           SpeedCase{0, L"0.00 KB/s"}));

TEST(SpeedMeterTest, FirstUpdateSetsBaseLineOnly) {
    ManualClock clock;
    SpeedMeter meter(clock.Source());
    meter.Update(100, 1000);
    const auto reading = meter.Read();
    EXPECT_EQ(reading.done, 100);
    EXPECT_EQ(reading.total, 1000);
    EXPECT_EQ(reading.speedText, L"0KB/s");
    EXPECT_EQ(reading.secondsLeft, 0);
}

TEST(SpeedMeterTest, SecondUpdateSamplesAtOnceEvenWithinASecond) {
    // After a reset the last sample tick is 0, so the second update is always a sample.
    ManualClock clock;
    SpeedMeter meter(clock.Source());
    meter.Update(0, 10 * 1024 * 1024);
    clock.now += 10;
    meter.Update(2 * 1024 * 1024, 10 * 1024 * 1024);
    EXPECT_EQ(meter.SpeedText(), L"2.00 MB/s");
    EXPECT_EQ(meter.SecondsLeft(), 4); // 8 MiB left at 2 MiB/s
}

TEST(SpeedMeterTest, UpdatesWithinASecondAccumulateIntoTheNextSample) {
    ManualClock clock;
    SpeedMeter meter(clock.Source());
    const double total = 100 * 1024 * 1024;
    meter.Update(0, total);
    clock.now += 1000;
    meter.Update(1024 * 1024, total); // sample: 1 MiB
    ASSERT_EQ(meter.SpeedText(), L"1.00 MB/s");
    clock.now += 300;
    meter.Update(1024 * 1024 + 100 * 1024, total); // no sample yet
    EXPECT_EQ(meter.SpeedText(), L"1.00 MB/s");
    clock.now += 300;
    meter.Update(1024 * 1024 + 300 * 1024, total);
    clock.now += 500; // 1100 ms after the last sample
    meter.Update(1024 * 1024 + 512 * 1024, total);
    EXPECT_EQ(meter.SpeedText(), L"512.00 KB/s");
    // (100 MiB − 1.5 MiB) ÷ 512 KiB per second, truncated.
    EXPECT_EQ(meter.SecondsLeft(), 197);
}

TEST(SpeedMeterTest, FallingFiguresNeverGiveNegativeSpeed) {
    // A new layer of a model pull starts again from 0 bytes.
    ManualClock clock;
    SpeedMeter meter(clock.Source());
    meter.Update(5000, 10000);
    clock.now += 1500;
    meter.Update(100, 20000);
    EXPECT_EQ(meter.SpeedText(), L"0.00 KB/s");
    EXPECT_EQ(meter.SecondsLeft(), 0); // no bytes in the window: the estimate is kept
}

TEST(SpeedMeterTest, EmptySampleKeepsThePreviousEstimate) {
    ManualClock clock;
    SpeedMeter meter(clock.Source());
    meter.Update(0, 4096);
    clock.now += 1000;
    meter.Update(1024, 4096);
    ASSERT_EQ(meter.SecondsLeft(), 3);
    clock.now += 1000;
    meter.Update(1024, 4096);
    EXPECT_EQ(meter.SpeedText(), L"0.00 KB/s");
    EXPECT_EQ(meter.SecondsLeft(), 3);
}

TEST(SpeedMeterTest, ZeroTotalStartsAfresh) {
    ManualClock clock;
    SpeedMeter meter(clock.Source());
    meter.Update(0, 1000);
    clock.now += 1000;
    meter.Update(500, 1000);
    ASSERT_EQ(meter.SecondsLeft(), 1);
    clock.now += 100;
    meter.Update(0, 0);
    auto reading = meter.Read();
    EXPECT_EQ(reading.done, 0);
    EXPECT_EQ(reading.total, 0);
    EXPECT_EQ(reading.secondsLeft, 0);
    EXPECT_EQ(reading.speedText, L"0KB/s");
    // The next update samples at once, as after any reset.
    clock.now += 10;
    meter.Update(2048, 4096);
    EXPECT_EQ(meter.SpeedText(), L"2.00 KB/s");
    EXPECT_EQ(meter.SecondsLeft(), 1);
}

TEST(SpeedMeterTest, ResetForgetsEverything) {
    ManualClock clock;
    SpeedMeter meter(clock.Source());
    meter.Update(0, 1000);
    clock.now += 1000;
    meter.Update(500, 1000);
    meter.Reset();
    const auto reading = meter.Read();
    EXPECT_EQ(reading.done, 0);
    EXPECT_EQ(reading.total, 0);
    EXPECT_EQ(reading.speedText, L"");
    EXPECT_EQ(reading.secondsLeft, 0);
    clock.now += 10;
    meter.Update(10, 1000);
    EXPECT_EQ(meter.SpeedText(), L"0KB/s");
}

TEST(SpeedMeterTest, SamplesAcrossTheTickCountWrap) {
    ManualClock clock;
    clock.now = 0xFFFFFA00u;
    SpeedMeter meter(clock.Source());
    meter.Update(0, 1 << 20);
    clock.now += 10;
    meter.Update(1024, 1 << 20); // the sample after the base line
    clock.now += 1200;           // wraps past 0
    meter.Update(3072, 1 << 20);
    ASSERT_EQ(meter.SpeedText(), L"2.00 KB/s");
    clock.now += 500;
    meter.Update(8192, 1 << 20);
    EXPECT_EQ(meter.SpeedText(), L"2.00 KB/s"); // half a second: no new sample
}

TEST(SpeedMeterTest, RunsOnThePlatformClock) {
    SpeedMeter meter;
    meter.Update(0, 1000);
    meter.Update(10, 1000);
    EXPECT_EQ(meter.Done(), 10);
    EXPECT_FALSE(meter.SpeedText().empty());
}

TEST(SpeedMeterTest, ConcurrentUpdatesAndReadsStayConsistent) {
    SpeedMeter meter;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 1; i <= 20000; ++i)
            meter.Update(i, 20000);
        stop = true;
    });
    while (!stop) {
        const auto reading = meter.Read();
        EXPECT_LE(reading.done, reading.total);
    }
    writer.join();
    EXPECT_EQ(meter.Done(), 20000);
}

struct PercentCase {
    double done, total, percent;
};

class ProgressPercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(ProgressPercentTest, CapsAndGuards) {
    EXPECT_DOUBLE_EQ(ProgressPercent(GetParam().done, GetParam().total), GetParam().percent);
}

INSTANTIATE_TEST_SUITE_P(Table, ProgressPercentTest,
                         ::testing::Values(PercentCase{50, 200, 25}, PercentCase{300, 200, 100},
                                           PercentCase{5, 0, 0}, PercentCase{5, 0.5, 0},
                                           PercentCase{0, 1, 0}, PercentCase{5, -10, 0},
                                           PercentCase{-5, 10, 0}));

// Figures a misbehaving server can send (a pull line's total is any 64-bit number, and the
// listener interfaces take doubles). None may reach an undefined float-to-integer conversion; the
// sanitizer build checks that, this table checks the outcome.
TEST(ProgressFiguresTest, AnyFigureGivesAFiniteClampedOutcome) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    const double kBig = 9223372036854775807.0; // the largest 64-bit total, as a double: 2^63
    const double figures[] = {
        0, -1, -kBig, 9007199254740993.0, kBig, 1e300, -1e300, kNaN, kInf, -kInf, 0.5, 1e10};
    for (const double done : figures) {
        for (const double total : figures) {
            const double percent = ProgressPercent(done, total);
            EXPECT_GE(percent, 0) << done << " of " << total;
            EXPECT_LE(percent, 100) << done << " of " << total;

            std::uint32_t tick = 1000;
            SpeedMeter meter([&tick] { return tick; });
            meter.Update(0, 1000);
            tick += 1500;
            meter.Update(done, total);
            tick += 1500;
            meter.Update(done / 2, total);
            const SpeedMeter::Reading reading = meter.Read();
            EXPECT_EQ(reading.speedText.find(L"nan"), std::wstring::npos)
                << done << " of " << total;
            (void)FormatTimeLeft(reading.secondsLeft);
        }
    }
}

TEST(ProgressFiguresTest, SaturatingConversionTable) {
    const std::pair<double, std::int32_t> cases[] = {
        {0, 0},
        {12.9, 12},
        {-12.9, -12},
        {2147483646.5, 2147483646},
        {2147483647.0, INT32_MAX},
        {1e300, INT32_MAX},
        {-2147483648.0, INT32_MIN},
        {-1e300, INT32_MIN},
        {std::numeric_limits<double>::infinity(), INT32_MAX},
        {-std::numeric_limits<double>::infinity(), INT32_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(SaturatingInt32(value), expected) << value;
}

} // namespace
