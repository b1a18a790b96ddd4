// The handle the process walks signal through: tied to one process, and never leaving a process it
// stopped frozen.

#include "platform/linux/process_handle.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace platform::posix {
namespace {

template <typename Condition> bool WaitUntil(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

char StateOf(pid_t pid) {
    auto entry = ReadStat(pid);
    return entry ? entry->state : '-';
}

TEST(ProcessHandleTest, AStoppedProcessIsContinuedWhenTheKillIsAbandoned) {
    auto child = StartProcess({L"/bin/sleep", L"30"});
    ASSERT_TRUE(child);
    {
        auto handle = ProcessHandle::Open(child->Id(), true);
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->Image(), "/usr/bin/sleep");
        ASSERT_TRUE(handle->Stop());
        EXPECT_TRUE(WaitUntil([&] { return StateOf(child->Id()) == 'T'; }));
        // Moving the handle hands the duty over; only the last one continues it.
        ProcessHandle moved(std::move(*handle));
        handle.reset();
        EXPECT_EQ(StateOf(child->Id()), 'T');
    }
    EXPECT_TRUE(WaitUntil([&] { return StateOf(child->Id()) == 'S'; })) << StateOf(child->Id());
    EXPECT_FALSE(child->Wait(0)); // still running
    child->Kill();
}

TEST(ProcessHandleTest, AKilledProcessIsNotContinued) {
    auto child = StartProcess({L"/bin/sleep", L"30"});
    ASSERT_TRUE(child);
    {
        auto handle = ProcessHandle::Open(child->Id(), false);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->Stop());
        ASSERT_TRUE(handle->Kill());
    }
    EXPECT_EQ(child->Wait(5000), 128 + 9);
}

TEST(ProcessHandleTest, AHandleOutlivingItsProcessSignalsNothing) {
    auto child = StartProcess({L"/bin/sleep", L"30"});
    ASSERT_TRUE(child);
    const pid_t pid = child->Id();
    auto handle = ProcessHandle::Open(pid, true);
    ASSERT_TRUE(handle);
    child->Kill(); // ended and reaped: the pid is free for anyone now
    // Whoever holds the pid by now, the handle reaches only the process it was opened on.
    EXPECT_FALSE(handle->Stop());
    EXPECT_FALSE(handle->Kill());
    // And a fresh look at the freed pid finds nothing to tie the reads to, or another process.
    if (auto again = ProcessHandle::Open(pid, true)) {
        EXPECT_NE(again->Entry().startTime, handle->Entry().startTime);
    }
}

TEST(ProcessHandleTest, AZombieStillHoldsItsPid) {
    auto child = StartProcess({L"/bin/sh", L"-c", L"exit 3"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitEnded(5000));
    EXPECT_EQ(StateOf(child->Id()), 'Z'); // ended, not reaped
    EXPECT_TRUE(ProcessHandle::Open(child->Id(), false));
    EXPECT_EQ(child->Wait(0), 3);
}

} // namespace
} // namespace platform::posix
