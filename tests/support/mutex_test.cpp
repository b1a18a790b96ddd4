/*
 * Checks which thread may enter or release the mutex classes and when. The tests hold a mutex on
 * the main thread and probe it with TryLock through OnOtherThread, since the owner's own TryLock
 * would just succeed again on a recursive mutex. A probe that gets the lock releases it on its own
 * thread before that thread ends.
 */
#include "support/mutex.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Runs `body` on another thread and returns its result.
bool OnOtherThread(const std::function<bool()>& body) {
    bool result = false;
    // The join ends the thread before result is read, so a plain bool is enough and the captured
    // references stay valid.
    std::thread([&] { result = body(); }).join();
    return result;
}

TEST(KRecursiveMutex, TryLockFromAnotherThreadFailsWhileHeld) {
    cf::KRecursiveMutex mutex;
    mutex.Lock();
    // Fails at once: were it to wait, the join below would never return.
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
    mutex.Unlock();
    EXPECT_TRUE(OnOtherThread([&] {
        const bool taken = mutex.TryLock();
        mutex.Unlock();
        return taken;
    }));
}

TEST(KRecursiveMutex, OwnerEntersAgainAndReleasesAfterTheLastUnlock) {
    cf::KRecursiveMutex mutex;
    mutex.Lock();
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock()); // the owner only counts up
    mutex.Unlock();
    mutex.Unlock();
    // Three entries and two unlocks leave one entry open, so the other thread is still refused
    // until the third unlock.
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
    mutex.Unlock();
    EXPECT_TRUE(OnOtherThread([&] {
        const bool taken = mutex.TryLock();
        if (taken)
            mutex.Unlock();
        return taken;
    }));
}

TEST(KRecursiveMutex, UnlockFromAnotherThreadIsIgnored) {
    cf::KRecursiveMutex mutex;
    mutex.Lock();
    // The call must leave the owner's entry in place. The probe on the next line would get the
    // mutex if it did not.
    std::thread([&] { mutex.Unlock(); }).join();
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
    mutex.Unlock();
    // An unlock of a free mutex changes nothing either.
    mutex.Unlock();
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

TEST(KSectionMutex, OwnerMayEnterAgainOthersMayNot) {
    // Here each entry, by Lock or TryLock, is matched by one Unlock from the same thread.
    cf::KSectionMutex mutex;
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock());
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_TRUE(OnOtherThread([&] {
        const bool taken = mutex.TryLock();
        if (taken)
            mutex.Unlock();
        return taken;
    }));
}

// The parameter is passed to the KMutex constructor: true for the recursive kind, false for the
// other.
class KMutexKinds : public ::testing::TestWithParam<bool> {};

// Nothing here enters twice on one thread, so the same body serves both kinds.
TEST_P(KMutexKinds, ExcludesOtherThreads) {
    cf::KMutex mutex(GetParam());
    EXPECT_EQ(mutex.IsRecursive(), GetParam());
    {
        // The guard holds the mutex to the end of this block, which is why the probe after the
        // block succeeds.
        cf::KMutexGuard guard(mutex);
        EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
    }
    EXPECT_TRUE(OnOtherThread([&] {
        const bool taken = mutex.TryLock();
        if (taken)
            mutex.Unlock();
        return taken;
    }));

    // Not atomic, so the guard alone keeps the increments apart. Four threads of 20000 rounds must
    // give 80000, and a lost update would make it less. It is read after the joins.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                cf::KMutexGuard guard(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}

INSTANTIATE_TEST_SUITE_P(RecursiveOrNot, KMutexKinds, ::testing::Bool());

TEST(KMutexBase, UsableThroughTheBase) {
    // The pointer deletes through the base class, which therefore needs a virtual destructor. The
    // mutex is the recursive kind because the same thread enters twice below.
    std::unique_ptr<cf::KMutexBase> mutex = std::make_unique<cf::KMutex>(true);
    mutex->Lock();
    EXPECT_TRUE(mutex->TryLock());
    mutex->Unlock();
    mutex->Unlock();
}

} // namespace
