/*
 * Runs KTimerMgr through a message loop on the test thread. Owner registers a target and hands
 * each message it gets to its timer manager, while Pump dispatches messages until one ends the
 * loop. Handler counts ticks and releases, which lets the tests check that a killed or destroyed
 * timer lets go of its handler once. The queue belongs to the thread rather than to a test, so the
 * fixture empties it before and after each one.
 */
#include "runtime/timer_mgr.h"

#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

void Drain() {
    platform::Message m;
    while (platform::PeekMessage(m, true)) {
    }
}

class Handler : public ITimerHandler {
public:
    void OnTimer(platform::TimerId id) override {
        ++ticks;
        lastId = id;
        // The counters are updated first, so a callback that reads ticks sees the current tick
        // included.
        if (onTimer) {
            onTimer(id);
        }
    }
    void Release() override { ++releases; }
    int ticks = 0;
    int releases = 0;
    platform::TimerId lastId = 0;
    std::function<void(platform::TimerId)> onTimer;
};

class Owner : public platform::IMessageTarget {
public:
    Owner() : timers(this) { window_ = platform::RegisterTarget(this, L"timer owner"); }
    ~Owner() { platform::UnregisterTarget(window_); }
    platform::WindowHandle MessageWindow() const { return window_; }
    bool HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam lParam,
                       platform::LResult& result) override {
        return timers.HandleTimerMessage(message, wParam, lParam, result);
    }
    KTimerMgr<Owner> timers;

private:
    platform::WindowHandle window_ = 0;
};

// Returns GetMessage's last value, not the exit code; the test expects 0 after a posted quit.
int Pump() {
    platform::Message m;
    int got;
    while ((got = platform::GetMessage(m)) > 0) {
        platform::DispatchMessage(m);
    }
    return got;
}

class TimerMgrTest : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override { Drain(); }
};

TEST_F(TimerMgrTest, TimersGetHighIdsAndReachTheirHandlers) {
    Handler first, second; // outlive the owner, which releases them
    Owner owner;
    platform::TimerId a = owner.timers.SetTimer(&first, 10);
    platform::TimerId b = owner.timers.SetTimer(&second, 10);
    EXPECT_EQ(a, 0x80000000u);
    EXPECT_EQ(b, 0x80000001u);
    // Kills the timer from inside its own second tick. The quit posted here is what ends Pump.
    second.onTimer = [&](platform::TimerId id) {
        if (second.ticks == 2) {
            owner.timers.KillTimer(id);
            platform::PostQuitMessage(0);
        }
    };
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(second.ticks, 2);
    EXPECT_EQ(second.lastId, b);
    EXPECT_EQ(second.releases, 1);
    // Only a lower bound, since both timers run at 10 ms and their order is not fixed.
    EXPECT_GE(first.ticks, 1);
    EXPECT_EQ(first.lastId, a);
    EXPECT_EQ(owner.timers.Count(), 1u);
}

TEST_F(TimerMgrTest, UnknownIdsAreLeftToDefaultProcessing) {
    Owner owner;
    // Any value other than a likely answer will do: unhandled messages must leave it as it was.
    platform::LResult result = 5;
    EXPECT_FALSE(owner.timers.HandleTimerMessage(platform::WM_TIMER, 0x80000005u, 0, result));
    EXPECT_FALSE(owner.timers.HandleTimerMessage(platform::WM_USER, 0x80000000u, 0, result));
    EXPECT_EQ(result, 5);
    EXPECT_FALSE(owner.timers.KillTimer(0x80000005u));
}

TEST_F(TimerMgrTest, DestructionKillsAndReleasesEveryTimer) {
    Handler a, b;
    platform::WindowHandle window = 0;
    {
        Owner owner;
        window = owner.MessageWindow();
        // Ten seconds is far longer than the block lasts, so destruction meets both timers still
        // pending.
        owner.timers.SetTimer(&a, 10000);
        owner.timers.SetTimer(&b, 10000);
    }
    EXPECT_EQ(a.releases, 1);
    EXPECT_EQ(b.releases, 1);
    EXPECT_FALSE(platform::KillTimer(window, 0x80000000u));
}

TEST_F(TimerMgrTest, ANullHandlerIsRefused) {
    Owner owner;
    EXPECT_EQ(owner.timers.SetTimer(nullptr, 10), 0u);
    EXPECT_EQ(owner.timers.Count(), 0u);
}

} // namespace
