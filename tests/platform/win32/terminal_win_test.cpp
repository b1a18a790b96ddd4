#include <gtest/gtest.h>

#include "platform/terminal.h"

#include <windows.h>

#include <atomic>

namespace platform {
namespace {

// The console events this program gets from its own console: each one reaches the handler on the
// thread the system starts for it, and a replaced handler is no longer called.
TEST(OnInterruptTest, ConsoleEventsReachTheHandler) {
    // A console of its own when started without one; fails harmlessly when it has one.
    ::AllocConsole();
    HANDLE arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> first = 0;
    std::atomic<int> second = 0;
    ASSERT_TRUE(OnInterrupt([&] {
        ++first;
        ::SetEvent(arrived);
    }));
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
        OnInterrupt(nullptr);
        ::CloseHandle(arrived);
        GTEST_SKIP() << "this console cannot raise events (Wine's headless console)";
    }
    EXPECT_EQ(::WaitForSingleObject(arrived, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(OnInterrupt([&] {
        ++second;
        ::SetEvent(arrived);
    }));
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    EXPECT_EQ(::WaitForSingleObject(arrived, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(OnInterrupt(nullptr));
    ::CloseHandle(arrived);
}

} // namespace
} // namespace platform
