#include <gtest/gtest.h>

#include "platform/single_instance.h"

#include <windows.h>
#undef SendMessage // the message queue's, below

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace platform {

// This test links without the message queue; these stand in for it, with one application window
// on the test's thread that records what it got.
namespace {
constexpr WindowHandle kAppWindow = 42;
// A shallow copy: bytes still points into the caller's memory once the call has returned, so the
// text is copied separately into g_receivedText.
CopyData g_received;
std::wstring g_receivedText;
WParam g_receivedWParam = 0;
} // namespace

ThreadId CurrentThreadId() {
    return ::GetCurrentThreadId();
}
ThreadId TargetThread(WindowHandle window) {
    // Fixed by the first call, whatever window it asks about, so that call has to come from the
    // test's thread and not from a sender.
    static const ThreadId owner = ::GetCurrentThreadId();
    return window == kAppWindow ? owner : 0;
}
LResult SendMessage(WindowHandle window, std::uint32_t message,
                                          WParam wParam, LParam lParam) {
    // 0x004A is WM_COPYDATA, whose lParam points to the structure read below.
    if (window != kAppWindow || message != 0x004A) {
        return 0;
    }
    g_received = *reinterpret_cast<const CopyData*>(lParam);
    g_receivedText = static_cast<const wchar_t*>(g_received.bytes);
    g_receivedWParam = wParam;
    return 0x1234; // only the low byte is the answer
}

namespace {

std::wstring UniqueName(const wchar_t* prefix) {
    // The process id separates concurrent runs and the counter separates calls within one run:
    // process 812 gets "...812-0", then "...812-1".
    static int counter = 0;
    return prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
}

// Sends from a second thread while this one serves its message loop, as the first instance's UI
// thread does.
ForwardResult SendServed(const std::wstring& className, const std::wstring& text,
                         const ForwardLimits& limits = {}) {
    // Only the flag is atomic. The result is written before the flag is set and read after the
    // join, so it needs no lock.
    std::atomic<bool> done = false;
    ForwardResult result;
    std::thread sender([&] {
        result = SendToFirstInstance(className, text, limits);
        done = true;
    });
    // Joining at once would stop this thread from handling the message the sender waits on. The 10
    // ms wait bounds how late the end of the sender is noticed when no message arrives.
    while (!done) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::DispatchMessageW(&message);
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    sender.join();
    return result;
}

constexpr ForwardLimits kQuickLimits{2, 10, 5000, kMaxForwardedBytes};

TEST(InstanceLockTest, OneHolderPerName) {
    const std::wstring name = UniqueName(L"pelorin-lock-");
    InstanceLock first;
    InstanceLock second;
    EXPECT_EQ(first.Acquire(name), 0);
    EXPECT_TRUE(first.Held());
    EXPECT_EQ(first.Acquire(name), 0) << "again while held";
    // Exclusion is between lock objects, even on one thread of one process.
    EXPECT_EQ(second.Acquire(name), EWOULDBLOCK);
    EXPECT_FALSE(second.Held());
    // One release is enough after two successful calls to Acquire, so acquisitions are not
    // counted.
    first.Release();
    EXPECT_FALSE(first.Held());
    EXPECT_EQ(second.Acquire(name), 0);
}

TEST(InstanceLockTest, NamesMustBePlain) {
    // The explicit length of 3 keeps the embedded NUL; without it the last name would be a plain
    // "a".
    for (const std::wstring& name : {std::wstring(), std::wstring(L"."), std::wstring(L".."),
                                     std::wstring(L"a\\b"), std::wstring(L"a/b"),
                                     std::wstring(L"a\0b", 3)}) {
        InstanceLock lock;
        EXPECT_EQ(lock.Acquire(name), EINVAL);
        EXPECT_FALSE(lock.Held());
        EXPECT_EQ(InstanceLockPath(name), L"");
    }
    EXPECT_EQ(InstanceLockPath(L"Pelorin_{A15DC42C}"), L"Local\\Pelorin_{A15DC42C}");
}

TEST(InstanceForwardTest, TheFirstInstanceGetsTheTextAndAnswers) {
    const std::wstring className = UniqueName(L"PelorinTestWindow-");
    std::wstring got;
    InstanceListener listener;
    ASSERT_TRUE(listener.Start(className, [&](const std::wstring& text) -> std::uint8_t {
        got = text;
        return 7;
    }));
    EXPECT_TRUE(listener.Running());
    // Covers quotes, backslashes and a character outside the 16-bit range, then an empty text,
    // which must still overwrite what the previous round left in got, then a long one.
    for (const std::wstring& text :
         {std::wstring(L"/tab:3 \"C:\\Voro DSAi\\\" \u00e9\u4e2d\U0001F600"), std::wstring(),
          std::wstring(60000, L'x')}) {
        const ForwardResult result = SendServed(className, text);
        EXPECT_EQ(result.status, ForwardStatus::Answered);
        EXPECT_EQ(result.answer, 7);
        EXPECT_EQ(got, text);
    }
    listener.Stop();
    EXPECT_FALSE(listener.Running());
    EXPECT_EQ(SendServed(className, L"late", kQuickLimits).status, ForwardStatus::NoInstance);
}

TEST(InstanceForwardTest, SizeLimitsOnBothSides) {
    const std::wstring className = UniqueName(L"PelorinTestWindow-");
    int calls = 0;
    InstanceListener listener;
    ASSERT_TRUE(listener.Start(
        className, [&](const std::wstring&) -> std::uint8_t { return ++calls, 1; }, 4));
    ForwardLimits small = kQuickLimits;
    small.maxBytes = 3;
    // Measured as UTF-8: two characters of two bytes each are four bytes.
    EXPECT_EQ(SendServed(className, L"\u00e9\u00e9", small).status, ForwardStatus::TooLong);
    // Four bytes against a listener limit of 4: the limit itself is still accepted.
    EXPECT_EQ(SendServed(className, L"\u00e9\u00e9").answer, 1);
    // Six bytes pass the sender's default limit but not the listener's, so the handler is not
    // called and the count stays at 1.
    const ForwardResult over = SendServed(className, L"\u00e9\u00e9\u00e9");
    EXPECT_EQ(over.answer, 0) << "over the listener's limit";
    EXPECT_EQ(calls, 1);
}

TEST(InstanceForwardTest, AHandlerMayStopItsListener) {
    const std::wstring className = UniqueName(L"PelorinTestWindow-");
    InstanceListener listener;
    // Stopping from inside the handler must not lose the answer: the sender still gets the 9
    // returned after Stop.
    ASSERT_TRUE(listener.Start(className, [&](const std::wstring&) -> std::uint8_t {
        listener.Stop();
        return 9;
    }));
    EXPECT_EQ(SendServed(className, L"stop").answer, 9);
    EXPECT_FALSE(listener.Running());
    EXPECT_EQ(SendServed(className, L"again", kQuickLimits).status, ForwardStatus::NoInstance);
}

TEST(InstanceForwardTest, NobodyListening) {
    EXPECT_EQ(SendToFirstInstance(UniqueName(L"PelorinNobody-"), L"x", kQuickLimits).status,
              ForwardStatus::NoInstance);
    // A name that the lock would refuse is reported just like an absent instance.
    EXPECT_EQ(SendToFirstInstance(L"a\\b", L"x", kQuickLimits).status, ForwardStatus::NoInstance);
}

TEST(InstanceForwardTest, DeliversToTheApplicationWindowAsCopyData) {
    const std::wstring className = UniqueName(L"PelorinTestWindow-");
    InstanceListener listener;
    EXPECT_FALSE(listener.StartForWindow(className, 0)) << "a window of no thread of ours";
    ASSERT_TRUE(listener.StartForWindow(className, kAppWindow));
    const ForwardResult result = SendServed(className, L"/model \u00e9");
    EXPECT_EQ(result.status, ForwardStatus::Answered);
    EXPECT_EQ(result.answer, 0x34);
    EXPECT_EQ(g_receivedWParam, 256u);
    EXPECT_EQ(g_received.data, 1u);
    // The size is in bytes and includes the terminating NUL: 8 characters give (8 + 1) * 2 = 18.
    EXPECT_EQ(g_received.size, (g_receivedText.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(g_receivedText, L"/model \u00e9");
}

} // namespace
} // namespace platform
