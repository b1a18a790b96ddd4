/*
 * Pins down an event that resets itself: a signal is kept until one wait takes it, and repeated
 * signals merge into one. The threaded tests sleep 50 ms so that the waiter is normally blocked
 * before the event is set or closed.
 */
#include "engine/kevent.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(KEventTest, WithoutAnEventWaitAndSetFail) {
    KEvent event;
    EXPECT_FALSE(event.Wait(0));
    EXPECT_EQ(event.Set(), -1);

    // A closed event behaves just like one that was never created.
    ASSERT_TRUE(event.Create());
    event.Close();
    EXPECT_FALSE(event.Wait(0));
    EXPECT_EQ(event.Set(), -1);
}

TEST(KEventTest, StartsUnsignalledAndResetsAfterEachWait) {
    KEvent event;
    ASSERT_TRUE(event.Create());
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(20)); // times out

    EXPECT_EQ(event.Set(), 0);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0)); // the signal was taken

    // Setting twice before a wait still gives one signal.
    EXPECT_EQ(event.Set(), 0);
    EXPECT_EQ(event.Set(), 0);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(KEventTest, CreateReplacesAnEarlierSignalledEvent) {
    KEvent event;
    ASSERT_TRUE(event.Create());
    event.Set();
    // Creating again drops the pending signal, so the wait below finds nothing.
    ASSERT_TRUE(event.Create());
    EXPECT_FALSE(event.Wait(0));
}

TEST(KEventTest, SetFromAnotherThreadWakesAnEndlessWait) {
    KEvent event;
    ASSERT_TRUE(event.Create());
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event.Set();
    });
    EXPECT_TRUE(event.Wait(KEvent::kInfinite));
    setter.join();
}

TEST(KEventTest, OneSetWakesOneOfTwoWaiters) {
    KEvent event;
    ASSERT_TRUE(event.Create());
    std::atomic<int> woken{0};
    auto waiter = [&] {
        // The limit lets the waiter that gets no signal return, so both joins finish.
        if (event.Wait(1000))
            ++woken;
    };
    std::thread a(waiter), b(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 1);
}

TEST(KEventTest, ClosingReleasesAWaiterWithFalse) {
    KEvent event;
    ASSERT_TRUE(event.Create());
    // -1 means the waiter has not finished, which keeps it apart from a wait that returned false.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event.Wait(KEvent::kInfinite) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Close();
    waiter.join(); // an endless wait on a closed event would hang here
    EXPECT_EQ(result, 0);
}

} // namespace
