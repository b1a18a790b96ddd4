/*
 * Runs NamedEventWatcher, SignalNamedEvent and NamedEventPath against real Windows event objects.
 * A watcher has to be opened before it can wait; opening makes the object if need be, while
 * signalling reaches an object that already exists. A signal stays set until Reset and a Stop
 * stays until the next Open, so the tests can signal or stop first and wait afterwards without a
 * race.
 */
#include "platform/named_event.h"

#include <windows.h>

#include <chrono>
#include <future>

#include "win_test_env.h"

using namespace std::chrono_literals;
using WaitResult = platform::NamedEventWatcher::WaitResult;

namespace platform {
namespace {

class NamedEvent : public ::testing::Test {
protected:
    // Each test has an event of its own, so parallel runs never meet.
    const std::wstring base_ = testing::UniqueName(L"SwitchUpdate-");
    // The prefix is there to be replaced: the object is expected under Local\, as the first test
    // checks.
    const std::wstring name_ = L"Global\\" + base_;
};

TEST_F(NamedEvent, IsAnObjectOfTheSessionWithoutTheGivenNamespace) {
    EXPECT_EQ(NamedEventPath(name_), L"Local\\" + base_);
    EXPECT_EQ(NamedEventPath(L"Plain"), L"Local\\Plain");
    NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(name_));
    // Another program of the session finds it under that name.
    HANDLE other =
        ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (L"Local\\" + base_).c_str());
    ASSERT_NE(other, nullptr);
    ::SetEvent(other);
    ::CloseHandle(other);
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Signalled);
}

TEST_F(NamedEvent, NamesThatAreNoObjectNameAreRefused) {
    for (const std::wstring name : {L"", L"Global\\", L"a/b", L"..", L"Global\\."}) {
        EXPECT_EQ(NamedEventPath(name), L"");
        NamedEventWatcher watcher;
        EXPECT_FALSE(watcher.Open(name));
        EXPECT_FALSE(SignalNamedEvent(name));
    }
}

TEST_F(NamedEvent, SignallingNeverCreatesTheEvent) {
    // No watcher holds the event yet, so there is nothing to signal; the timeout below shows that
    // this call left no set event behind.
    EXPECT_FALSE(SignalNamedEvent(name_));
    NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(name_));
    EXPECT_EQ(watcher.Wait(50ms), WaitResult::TimedOut);
}

TEST_F(NamedEvent, OpeningDoesNotSignalOtherWatchers) {
    NamedEventWatcher first, second;
    ASSERT_TRUE(first.Open(name_));
    ASSERT_TRUE(second.Open(name_));
    EXPECT_EQ(first.Wait(100ms), WaitResult::TimedOut);
}

TEST_F(NamedEvent, SignalStaysUntilReset) {
    NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(name_));
    ASSERT_TRUE(SignalNamedEvent(name_));
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Signalled);
    // A limit of zero asks without blocking; the first Wait must not have consumed the signal.
    EXPECT_EQ(watcher.Wait(0ms), WaitResult::Signalled);
    watcher.Reset();
    EXPECT_EQ(watcher.Wait(100ms), WaitResult::TimedOut);
}

TEST_F(NamedEvent, EveryWaitingWatcherSeesOneSignal) {
    NamedEventWatcher a, b;
    ASSERT_TRUE(a.Open(name_));
    ASSERT_TRUE(b.Open(name_));
    auto waitA = std::async(std::launch::async, [&] { return a.Wait(5s); });
    auto waitB = std::async(std::launch::async, [&] { return b.Wait(5s); });
    // Either thread may reach its Wait after this call; both still succeed because the event stays
    // set.
    ASSERT_TRUE(SignalNamedEvent(name_));
    EXPECT_EQ(waitA.get(), WaitResult::Signalled);
    EXPECT_EQ(waitB.get(), WaitResult::Signalled);
}

TEST_F(NamedEvent, StopWakesAWaitOnAnotherThreadAndStays) {
    NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(name_));
    auto waiting = std::async(std::launch::async, [&] { return watcher.Wait(); });
    // Without a limit Wait has to block, so the future must not be ready yet.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    watcher.Stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), WaitResult::Stopped);
    EXPECT_EQ(watcher.Wait(0ms), WaitResult::Stopped);
}

TEST_F(NamedEvent, SignalComesBeforeAStopThatIsAlsoPending) {
    NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(name_));
    ASSERT_TRUE(SignalNamedEvent(name_));
    watcher.Stop();
    // With both pending the signal is reported first, so a stop cannot hide it.
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Signalled);
    watcher.Reset();
    EXPECT_EQ(watcher.Wait(5s), WaitResult::Stopped);
}

TEST_F(NamedEvent, ReopeningClearsAnEarlierStop) {
    NamedEventWatcher watcher;
    ASSERT_TRUE(watcher.Open(name_));
    watcher.Stop();
    ASSERT_TRUE(watcher.Open(name_));
    EXPECT_EQ(watcher.Wait(50ms), WaitResult::TimedOut);
}

TEST_F(NamedEvent, WaitOnAClosedWatcherFails) {
    NamedEventWatcher watcher;
    EXPECT_EQ(watcher.Wait(0ms), WaitResult::Failed);
    ASSERT_TRUE(watcher.Open(name_));
    watcher.Close();
    EXPECT_EQ(watcher.Wait(0ms), WaitResult::Failed);
    EXPECT_FALSE(SignalNamedEvent(name_)); // the last holder is gone, and the object with it
}

} // namespace
} // namespace platform
