/*
 * Drives SimpleThread with a callback that records the parameter and thread of its run, and checks
 * starting, waiting, restarting, killing and destruction. Tests that need a body still at work
 * attach a Gate, which holds the body inside Run until the test or a helper thread opens it. The
 * recorded vectors are read without the mutex, so a test looks at them only once Wait has
 * returned.
 */
#include "support/simple_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using cf::thread::ISimpleThreatCallback;
using cf::thread::SimpleThread;

namespace {

// A gate the test opens to let a body finish.
class Gate {
public:
    void Open() {
        std::lock_guard lock(m_);
        // The flag stays set, so a body that reaches Pass after Open goes straight through and the
        // order of the two calls does not matter.
        open_ = true;
        cv_.notify_all();
    }
    void Pass() {
        std::unique_lock lock(m_);
        // The predicate covers spurious wake-ups as well as a gate opened before the wait began.
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class RecordingBody : public ISimpleThreatCallback {
public:
    void Run(void* parameter) override {
        entered.store(true);
        if (gate)
            gate->Pass();
        std::lock_guard lock(m);
        parameters.push_back(parameter);
        threads.push_back(std::this_thread::get_id());
        // Set last, so a true value means the parameter and thread id are already stored.
        finished.store(true);
    }

    // Not owned. Set it before Start, because the body's thread reads it without a lock.
    Gate* gate = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::mutex m;
    std::vector<void*> parameters;
    std::vector<std::thread::id> threads;
};

TEST(SimpleThread, RunsTheBodyWithItsParameterOnAnotherThread) {
    RecordingBody body;
    SimpleThread thread;
    int value = 0;
    ASSERT_TRUE(thread.Start(&body, &value));
    EXPECT_TRUE(thread.Wait(SimpleThread::kWaitForever));
    EXPECT_FALSE(thread.IsRunning());
    ASSERT_EQ(body.parameters.size(), 1u);
    EXPECT_EQ(body.parameters[0], &value);
    EXPECT_NE(body.threads[0], std::this_thread::get_id());
    // A default-constructed id stands for no thread: after a successful Wait the record holds
    // none.
    EXPECT_EQ(thread.ThreadId(), std::thread::id());
}

TEST(SimpleThread, NullParameterPassesTheRecord) {
    RecordingBody body;
    SimpleThread thread;
    ASSERT_TRUE(thread.Start(&body, nullptr));
    thread.Wait(SimpleThread::kWaitForever);
    ASSERT_EQ(body.parameters.size(), 1u);
    EXPECT_EQ(body.parameters[0], &thread);
}

TEST(SimpleThread, WaitTimesOutWhileTheBodyRuns) {
    Gate gate;
    RecordingBody body;
    body.gate = &gate;
    SimpleThread thread;
    ASSERT_TRUE(thread.Start(&body, nullptr));
    // The closed gate keeps the body from ending, so the timeout is certain however slow the
    // machine is.
    EXPECT_FALSE(thread.Wait(20));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_NE(thread.ThreadId(), std::thread::id());
    gate.Open();
    EXPECT_TRUE(thread.Wait(SimpleThread::kWaitForever));
    EXPECT_FALSE(thread.IsRunning());
}

TEST(SimpleThread, StartWaitsForThePreviousThread) {
    Gate gate;
    RecordingBody first;
    first.gate = &gate;
    RecordingBody second;
    SimpleThread thread;
    ASSERT_TRUE(thread.Start(&first, nullptr));
    // The restart below blocks until the first body is let through.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gate.Open();
    });
    ASSERT_TRUE(thread.Start(&second, nullptr));
    EXPECT_TRUE(first.finished.load());
    thread.Wait(SimpleThread::kWaitForever);
    EXPECT_TRUE(second.finished.load());
    // Joined before gate leaves scope, since the helper uses it by reference and destroying a
    // joinable std::thread terminates the process.
    opener.join();
}

TEST(SimpleThread, DestroyingARunningRecordWaitsForTheBody) {
    Gate gate;
    RecordingBody body;
    body.gate = &gate;
    // Declared outside the block so that it can still be joined after the record is destroyed.
    std::thread opener;
    {
        SimpleThread thread;
        ASSERT_TRUE(thread.Start(&body, nullptr));
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            gate.Open();
        });
    }
    EXPECT_TRUE(body.finished.load());
    opener.join();
}

TEST(SimpleThread, KillWaitsAndClearsTheRecord) {
    RecordingBody body;
    SimpleThread thread;
    ASSERT_TRUE(thread.Start(&body, nullptr));
    thread.Kill();
    EXPECT_TRUE(body.finished.load());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.ThreadId(), std::thread::id());
    thread.Kill(); // nothing left to end
}

TEST(SimpleThread, NullCallbackIsRefused) {
    SimpleThread thread;
    EXPECT_FALSE(thread.Start(nullptr, nullptr));
    EXPECT_FALSE(thread.IsRunning());
    // With no thread to wait for, even a zero timeout counts as success.
    EXPECT_TRUE(thread.Wait(0));
}

} // namespace
