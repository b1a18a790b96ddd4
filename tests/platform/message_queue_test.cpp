/*
 * Exercises the per-thread message queue: registering targets, posting, sending between threads,
 * quitting, registered message numbers and timers. Posted messages wait in the queue of the thread
 * that owns the target until that thread runs Pump or takes them with PeekMessage, while a send
 * waits for the handler's answer. RecordingTarget notes what was delivered and on which thread,
 * and PumpThread supplies a second thread that serves its own queue. Since tests share the calling
 * thread's queue, the fixture empties it before and after each one.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using platform::LParam;
using platform::LResult;
using platform::Message;
using platform::WParam;

// A target that records what it gets and can run a reaction.
class RecordingTarget : public platform::IMessageTarget {
public:
    // Without a reaction the answer is twice wParam, so a test can tell a real answer from a
    // default: 21 gives 42. The window is recorded as 0 because the handler is not told its
    // handle. The lock is released before the reaction runs, so a reaction may send messages that
    // come back here without locking the mutex twice.
    bool HandleMessage(std::uint32_t message, WParam wParam, LParam lParam,
                       LResult& result) override {
        {
            std::lock_guard guard(lock);
            received.push_back(Message{0, message, wParam, lParam});
            threads.push_back(platform::CurrentThreadId());
        }
        if (reaction) {
            return reaction(message, wParam, lParam, result);
        }
        result = static_cast<LResult>(wParam) * 2;
        return true;
    }

    // Returns a copy, so the caller can look at it without the lock while another thread still
    // delivers.
    std::vector<Message> Received() {
        std::lock_guard guard(lock);
        return received;
    }

    // Read without the lock, so it has to be set before the first message can arrive.
    std::function<bool(std::uint32_t, WParam, LParam, LResult&)> reaction;
    std::mutex lock;
    std::vector<Message> received;
    // Runs parallel to received: entry i is the thread that handled message i. Reading it directly
    // needs the lock when another thread may be delivering.
    std::vector<platform::ThreadId> threads;
};

// Registers on construction, unregisters on destruction (on the same thread).
class ScopedTarget {
public:
    explicit ScopedTarget(platform::IMessageTarget* target, const std::wstring& name = L"test")
        : handle_(platform::RegisterTarget(target, name)) {}
    ~ScopedTarget() { platform::UnregisterTarget(handle_); }
    platform::WindowHandle Get() const { return handle_; }

private:
    platform::WindowHandle handle_;
};

// Empties the calling thread's queue (and a pending quit) so tests do not see each other's
// leftovers.
void Drain() {
    Message m;
    // A pending quit is taken by PeekMessage like a message, so the same loop clears it too.
    while (platform::PeekMessage(m, true)) {
    }
}

// Runs GetMessage/DispatchMessage until WM_QUIT; returns the exit code.
int Pump() {
    Message m;
    int got;
    // GetMessage answers a positive number for a message and 0 for WM_QUIT, whose wParam then
    // carries the exit code. A negative answer ends the loop as well and becomes -1.
    while ((got = platform::GetMessage(m)) > 0) {
        platform::DispatchMessage(m);
    }
    return got == 0 ? static_cast<int>(m.wParam) : -1;
}

// A thread with its own queue that pumps until it gets WM_QUIT.
class PumpThread {
public:
    // Returns only once the thread has a queue and a registered target, so Id and Target can be
    // used straight away. target_ is written before the promise is set, and the wait on the future
    // makes that write visible to the creating thread.
    PumpThread() {
        std::promise<platform::ThreadId> ready;
        auto future = ready.get_future();
        thread_ = std::thread([this, &ready] {
            platform::EnsureMessageQueue();
            target_ = platform::RegisterTarget(&recorder, L"pump thread");
            ready.set_value(platform::CurrentThreadId());
            Pump();
            // Unregistering happens on the pump thread, since a target can be removed only by the
            // thread that owns it.
            platform::UnregisterTarget(target_);
        });
        id_ = future.get();
    }
    ~PumpThread() { Stop(); }
    // May be called more than once: after the join the thread is no longer joinable, so the
    // destructor does nothing after an explicit Stop. id_ keeps its value, which lets a test try
    // to post to the ended thread.
    void Stop() {
        if (thread_.joinable()) {
            platform::PostThreadMessage(id_, platform::WM_QUIT, 0, 0);
            thread_.join();
        }
    }
    platform::ThreadId Id() const { return id_; }
    platform::WindowHandle Target() const { return target_; }

    // Public so that tests can set a reaction and read the records; the destructor joins the
    // thread before this member goes away.
    RecordingTarget recorder;

private:
    std::thread thread_;
    platform::ThreadId id_ = 0;
    platform::WindowHandle target_ = 0;
};

// The queue belongs to the thread and outlives a single test, so a message or quit left behind
// would otherwise turn up in the next one.
class MessageQueueTest : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override { Drain(); }
};

TEST_F(MessageQueueTest, TargetsAreFoundByClassAndNeverReuseHandles) {
    RecordingTarget a, b;
    platform::WindowHandle first = platform::RegisterTarget(&a, L"Pelorin_{CLASS}");
    platform::WindowHandle second = platform::RegisterTarget(&b, L"Other");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    // Registered with capitals and looked up in small letters: names are compared without regard
    // to case.
    EXPECT_EQ(platform::FindTarget(L"pelorin_{class}"), first);
    EXPECT_EQ(platform::FindTarget(L"Other"), second);
    EXPECT_EQ(platform::FindTarget(L"Missing"), 0u);
    EXPECT_TRUE(platform::IsTarget(first));
    EXPECT_EQ(platform::TargetThread(first), platform::CurrentThreadId());

    EXPECT_TRUE(platform::UnregisterTarget(first));
    // The second attempt must fail, as the handle went out of use with the first.
    EXPECT_FALSE(platform::UnregisterTarget(first));
    EXPECT_FALSE(platform::IsTarget(first));
    EXPECT_EQ(platform::FindTarget(L"Pelorin_{CLASS}"), 0u);
    EXPECT_EQ(platform::TargetThread(first), 0u);

    // The same target and name again, yet the handle must be new. Otherwise a message still queued
    // for the old registration could reach the new one.
    platform::WindowHandle third = platform::RegisterTarget(&a, L"Pelorin_{CLASS}");
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(platform::RegisterTarget(nullptr, L"x"), 0u);
    platform::UnregisterTarget(second);
    platform::UnregisterTarget(third);
}

TEST_F(MessageQueueTest, PostedMessagesArriveInOrderAndThenQuit) {
    RecordingTarget target;
    ScopedTarget window(&target);
    // The negative lParam checks that the sign survives the way through the queue.
    EXPECT_TRUE(platform::PostMessage(window.Get(), platform::WM_USER + 1, 10, -1));
    EXPECT_TRUE(platform::PostMessage(window.Get(), platform::WM_USER + 2, 20, -2));
    platform::PostQuitMessage(7);
    // Posted after the quit request, still delivered first: WM_QUIT waits for the posted ones.
    EXPECT_TRUE(platform::PostMessage(window.Get(), platform::WM_USER + 3, 30, -3));

    // Pump returns the code given to PostQuitMessage, and only after all three messages were
    // dispatched.
    EXPECT_EQ(Pump(), 7);
    auto got = target.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, platform::WM_USER + 1);
    EXPECT_EQ(got[0].wParam, 10u);
    EXPECT_EQ(got[0].lParam, -1);
    EXPECT_EQ(got[1].message, platform::WM_USER + 2);
    EXPECT_EQ(got[2].message, platform::WM_USER + 3);
}

TEST_F(MessageQueueTest, PostToAnUnknownHandleFails) {
    EXPECT_FALSE(platform::PostMessage(0, platform::WM_USER, 0, 0));
    EXPECT_FALSE(platform::PostMessage(0xFFFFFFF0u, platform::WM_USER, 0, 0));
    RecordingTarget target;
    platform::WindowHandle gone = platform::RegisterTarget(&target, L"gone");
    platform::UnregisterTarget(gone);
    EXPECT_FALSE(platform::PostMessage(gone, platform::WM_USER, 0, 0));
}

TEST_F(MessageQueueTest, MessagesForAGoneTargetAreDropped) {
    RecordingTarget target;
    platform::WindowHandle window = platform::RegisterTarget(&target, L"short lived");
    // The message is queued while the target still exists. Unregistering leaves it in the queue,
    // so PeekMessage finds it below, and only DispatchMessage notices that nobody is there and
    // answers 0.
    ASSERT_TRUE(platform::PostMessage(window, platform::WM_USER, 1, 0));
    platform::UnregisterTarget(window);
    Message m;
    ASSERT_TRUE(platform::PeekMessage(m, true));
    EXPECT_EQ(platform::DispatchMessage(m), 0);
    EXPECT_TRUE(target.Received().empty());
}

TEST_F(MessageQueueTest, PeekWithoutRemovingLeavesTheMessage) {
    RecordingTarget target;
    ScopedTarget window(&target);
    Message m;
    EXPECT_FALSE(platform::PeekMessage(m, false));
    platform::PostMessage(window.Get(), platform::WM_USER, 5, 0);
    // The first look leaves the message in place, so the second must return the same one; after
    // that the queue is empty.
    ASSERT_TRUE(platform::PeekMessage(m, false));
    EXPECT_EQ(m.wParam, 5u);
    ASSERT_TRUE(platform::PeekMessage(m, true));
    EXPECT_EQ(m.wParam, 5u);
    EXPECT_FALSE(platform::PeekMessage(m, false));
}

TEST_F(MessageQueueTest, QuitCanBePeekedAndTakenOnce) {
    platform::PostQuitMessage(3);
    Message m;
    // A quit follows the same rule as a message: looking at it keeps it, taking it clears it, and
    // it does not come back.
    ASSERT_TRUE(platform::PeekMessage(m, false));
    EXPECT_EQ(m.message, platform::WM_QUIT);
    ASSERT_TRUE(platform::PeekMessage(m, true));
    EXPECT_EQ(m.message, platform::WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(platform::PeekMessage(m, true));
}

TEST_F(MessageQueueTest, PostFromAnotherThreadWakesABlockedGetMessage) {
    RecordingTarget target;
    ScopedTarget window(&target);
    std::thread worker([&] {
        // The pause gives the main thread time to block in GetMessage, so the post has to wake it
        // rather than be found waiting.
        std::this_thread::sleep_for(50ms);
        platform::PostMessage(window.Get(), platform::WM_USER + 9, 1, 0);
    });
    Message m;
    EXPECT_EQ(platform::GetMessage(m), 1);
    EXPECT_EQ(m.window, window.Get());
    EXPECT_EQ(m.message, platform::WM_USER + 9);
    worker.join();
}

TEST_F(MessageQueueTest, AnIdleThreadUsesNoProcessorTime) {
    // Adds user and system time of the calling thread alone, in milliseconds: seconds times 1000
    // plus microseconds divided by 1000. Time the worker uses does not count.
    auto cpuMs = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    };
    const platform::ThreadId self = platform::CurrentThreadId();
    // The queue must exist before the worker posts to this thread, or the post would fail and
    // GetMessage would wait forever.
    platform::EnsureMessageQueue();
    std::thread worker([self] {
        std::this_thread::sleep_for(400ms);
        platform::PostThreadMessage(self, platform::WM_QUIT, 0, 0);
    });
    const double before = cpuMs();
    Message m;
    // A WM_QUIT posted to the thread ends the loop just as PostQuitMessage does, so the answer is
    // 0.
    EXPECT_EQ(platform::GetMessage(m), 0);
    const double used = cpuMs() - before;
    worker.join();
    // A busy loop would burn the whole 400 ms.
    EXPECT_LT(used, 100.0);
}

TEST_F(MessageQueueTest, ThreadMessagesReachTheThreadWithoutATarget) {
    // Nothing is registered in this test, so the queue has to be created explicitly before another
    // thread can post to it.
    platform::EnsureMessageQueue();
    const platform::ThreadId self = platform::CurrentThreadId();
    std::thread worker(
        [self] { EXPECT_TRUE(platform::PostThreadMessage(self, platform::WM_USER + 4, 44, 0)); });
    worker.join();
    Message m;
    ASSERT_EQ(platform::GetMessage(m), 1);
    EXPECT_EQ(m.window, 0u);
    EXPECT_EQ(m.message, platform::WM_USER + 4);
    EXPECT_EQ(m.wParam, 44u);
    // Window 0 names no target, so dispatching such a message calls no handler and answers 0.
    EXPECT_EQ(platform::DispatchMessage(m), 0);
}

TEST_F(MessageQueueTest, PostThreadMessageNeedsAQueue) {
    std::promise<platform::ThreadId> idPromise;
    std::promise<void> release;
    // This thread asks only for its id and never creates a queue. It is held alive by release
    // during the attempt, so the post fails for want of a queue and not because the thread has
    // ended.
    std::thread noQueue([&] {
        idPromise.set_value(platform::CurrentThreadId());
        release.get_future().wait();
    });
    platform::ThreadId id = idPromise.get_future().get();
    EXPECT_FALSE(platform::PostThreadMessage(id, platform::WM_USER, 0, 0));
    release.set_value();
    noQueue.join();

    PumpThread pumping;
    EXPECT_TRUE(platform::PostThreadMessage(pumping.Id(), platform::WM_USER, 0, 0));
    // Taken before Stop, after which the thread and its queue are gone and the same id must be
    // refused.
    const platform::ThreadId ended = pumping.Id();
    pumping.Stop();
    EXPECT_FALSE(platform::PostThreadMessage(ended, platform::WM_USER, 0, 0));
}

TEST_F(MessageQueueTest, SendOnTheOwnThreadCallsDirectly) {
    RecordingTarget target;
    ScopedTarget window(&target);
    // The default answer doubles wParam, so 42 shows that the handler ran before SendMessage
    // returned.
    EXPECT_EQ(platform::SendMessage(window.Get(), platform::WM_USER, 21, 0), 42);
    EXPECT_EQ(target.Received().size(), 1u);
    Message m;
    EXPECT_FALSE(platform::PeekMessage(m, false)); // nothing was queued
    // A send to an unknown handle answers 0, which a handler could also answer; SendMessage alone
    // does not tell the two apart.
    EXPECT_EQ(platform::SendMessage(0xFFFFFFF0u, platform::WM_USER, 21, 0), 0);
}

TEST_F(MessageQueueTest, UnhandledMessagesAnswerZero) {
    RecordingTarget target;
    // The handler writes a result and still reports the message as unhandled; the 99 must then be
    // discarded.
    target.reaction = [](std::uint32_t, WParam, LParam, LResult& result) {
        result = 99;
        return false;
    };
    ScopedTarget window(&target);
    EXPECT_EQ(platform::SendMessage(window.Get(), platform::WM_USER, 1, 0), 0);
}

TEST_F(MessageQueueTest, SendToAnotherThreadRunsThereAndWaitsForTheAnswer) {
    PumpThread other;
    // The main thread has no part in the handling: the pump thread doubles 8 to 16, and the send
    // blocks until that answer is back.
    EXPECT_EQ(platform::SendMessage(other.Target(), platform::WM_USER, 8, 0), 16);
    LResult result = 0;
    EXPECT_TRUE(
        platform::SendMessageTimeout(other.Target(), platform::WM_USER, 9, 0, 5000, &result));
    EXPECT_EQ(result, 18);
    // The vector is read directly, so the lock is taken here; two entries stand for the two sends
    // above.
    std::lock_guard guard(other.recorder.lock);
    ASSERT_EQ(other.recorder.threads.size(), 2u);
    EXPECT_EQ(other.recorder.threads[0], other.Id());
    EXPECT_NE(other.recorder.threads[0], platform::CurrentThreadId());
}

TEST_F(MessageQueueTest, SendsBetweenTwoThreadsDoNotDeadlock) {
    RecordingTarget mine;
    ScopedTarget myWindow(&mine);
    PumpThread other;
    // The other thread's handler sends back to us while we wait for its answer.
    other.recorder.reaction = [&](std::uint32_t, WParam wParam, LParam, LResult& result) {
        result = platform::SendMessage(myWindow.Get(), platform::WM_USER + 1, wParam + 1, 0) + 1;
        return true;
    };
    // The other thread receives 4 and sends 5 back; this thread handles it while still waiting and
    // answers 10; the other adds 1, which makes 11. If a waiting sender did not serve incoming
    // sends, both threads would wait for each other.
    EXPECT_EQ(platform::SendMessage(other.Target(), platform::WM_USER, 4, 0), 11);
    // Received locks and releases the mutex itself, so it has to come before the guard below: a
    // std::mutex must not be locked twice by one thread.
    auto got = mine.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wParam, 5u);
    std::lock_guard guard(mine.lock);
    EXPECT_EQ(mine.threads[0], platform::CurrentThreadId());
}

TEST_F(MessageQueueTest, SendTimeoutWithdrawsAMessageNobodyTook) {
    std::promise<platform::WindowHandle> handle;
    std::promise<void> mayPump;
    RecordingTarget stuck;
    std::thread owner([&] {
        platform::WindowHandle window = platform::RegisterTarget(&stuck, L"stuck");
        // The handle goes out before the thread starts to wait, so the main thread can send to a
        // target whose owner is alive but not serving its queue.
        handle.set_value(window);
        mayPump.get_future().wait(); // not serving its queue for now
        // The quit is requested before pumping, so Pump returns by itself. A message still waiting
        // would be handled on the way, which is what the last check relies on.
        platform::PostQuitMessage(0);
        Pump();
        platform::UnregisterTarget(window);
    });
    platform::WindowHandle window = handle.get_future().get();
    LResult result = 123;
    EXPECT_FALSE(platform::SendMessageTimeout(window, platform::WM_USER, 1, 0, 100, &result));
    // A failed send must leave the caller's result untouched.
    EXPECT_EQ(result, 123);
    // Released only after the timeout. Had the message stayed queued, the owner would now deliver
    // it although its sender had long given up.
    mayPump.set_value();
    owner.join();
    EXPECT_TRUE(stuck.Received().empty());
}

TEST_F(MessageQueueTest, SendToAThreadThatEndsFails) {
    std::promise<platform::WindowHandle> handle;
    std::promise<void> mayEnd;
    RecordingTarget target;
    // Registers a target and ends without serving the queue or unregistering it, so the end of the
    // thread has to do both: fail the waiting send and remove the target.
    std::thread owner([&] {
        handle.set_value(platform::RegisterTarget(&target, L"ending"));
        mayEnd.get_future().wait();
    });
    platform::WindowHandle window = handle.get_future().get();
    // A separate thread lets the owner end, because the main thread is blocked in the send at that
    // time. The 50 ms make it likely that the send is already waiting.
    std::thread ender([&] {
        std::this_thread::sleep_for(50ms);
        mayEnd.set_value();
    });
    LResult result = 5;
    // The limit of 10 s is far longer than the 50 ms the owner still lives, so the send normally
    // fails because of the ending thread.
    EXPECT_FALSE(platform::SendMessageTimeout(window, platform::WM_USER, 1, 0, 10000, &result));
    owner.join();
    ender.join();
    // Checked after the join, when the owner and its queue are surely gone.
    EXPECT_FALSE(platform::IsTarget(window)); // targets go with their thread
    EXPECT_TRUE(target.Received().empty());
}

TEST_F(MessageQueueTest, TargetsOfAnotherThreadCannotBeUnregisteredOrDispatchedHere) {
    PumpThread other;
    EXPECT_FALSE(platform::UnregisterTarget(other.Target()));
    // Dispatching calls a handler only on the thread that owns the target. The handler would have
    // answered 2 for wParam 1, so 0 shows that it did not run.
    EXPECT_EQ(platform::DispatchMessage(Message{other.Target(), platform::WM_USER, 1, 0}), 0);
    EXPECT_EQ(platform::SetTimer(other.Target(), 1, 10, nullptr), 0u);
    // Stopped before the check, so that anything wrongly queued for the pump thread has been
    // delivered by then.
    other.Stop();
    EXPECT_TRUE(other.recorder.Received().empty());
}

TEST_F(MessageQueueTest, RegisteredMessagesAreStablePerText) {
    // The same text must give the same number within the process, whatever its case and whichever
    // thread asks. Numbers stay within the registered range, and an empty text gets 0, which is no
    // valid number.
    std::uint32_t a = platform::RegisterWindowMessage(L"TaskbarCreated");
    std::uint32_t b = platform::RegisterWindowMessage(L"Something else");
    EXPECT_GE(a, platform::kFirstRegisteredMessage);
    EXPECT_LE(a, platform::kLastRegisteredMessage);
    EXPECT_GE(b, platform::kFirstRegisteredMessage);
    EXPECT_NE(a, b);
    EXPECT_EQ(platform::RegisterWindowMessage(L"TaskbarCreated"), a);
    EXPECT_EQ(platform::RegisterWindowMessage(L"TASKBARCREATED"), a);
    EXPECT_EQ(platform::RegisterWindowMessage(L""), 0u);
    std::uint32_t fromThread = 0;
    std::thread([&] { fromThread = platform::RegisterWindowMessage(L"TaskbarCreated"); }).join();
    EXPECT_EQ(fromThread, a);
}

// ---- timers ----

std::atomic<int> g_threadTicks{0};

// Timer procedure that stops itself on its third call. It is a plain function with no object to
// hold the count, so the count is global and the test resets it. The id passed in is the one
// SetTimer returned, and KillTimer needs it together with window 0.
void CountTicks(platform::WindowHandle window, std::uint32_t message, platform::TimerId id,
                std::uint32_t) {
    EXPECT_EQ(window, 0u);
    EXPECT_EQ(message, platform::WM_TIMER);
    if (++g_threadTicks == 3) {
        EXPECT_TRUE(platform::KillTimer(0, id));
        platform::PostQuitMessage(0);
    }
}

TEST_F(MessageQueueTest, ThreadTimerCallsItsProcedureUntilKilled) {
    g_threadTicks = 0;
    platform::TimerId id = platform::SetTimer(0, 0, 10, CountTicks);
    ASSERT_NE(id, 0u);
    // Pump dispatches the ticks to CountTicks, whose quit with code 0 ends it.
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(g_threadTicks, 3);
    // Fails because the procedure has already killed the timer.
    EXPECT_FALSE(platform::KillTimer(0, id));
    EXPECT_EQ(platform::SetTimer(0, 0, 10, nullptr), 0u); // thread timers need a procedure
}

// For timers that are started only for their ids.
void Ignore(platform::WindowHandle, std::uint32_t, platform::TimerId, std::uint32_t) {}

TEST_F(MessageQueueTest, ThreadTimersGetDistinctIdsAndCanBeRestarted) {
    // With window 0 the requested id 0 asks for a new one, so two calls must give different
    // timers. The interval of a second keeps them from firing during the test.
    platform::TimerId a = platform::SetTimer(0, 0, 1000, Ignore);
    platform::TimerId b = platform::SetTimer(0, 0, 1000, Ignore);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(platform::SetTimer(0, a, 2000, Ignore), a); // restart keeps the id
    EXPECT_TRUE(platform::KillTimer(0, a));
    EXPECT_TRUE(platform::KillTimer(0, b));
}

TEST_F(MessageQueueTest, WindowTimerDeliversWmTimerWithItsId) {
    RecordingTarget target;
    ScopedTarget window(&target);
    int ticks = 0;
    target.reaction = [&](std::uint32_t message, WParam wParam, LParam, LResult& result) {
        EXPECT_EQ(message, platform::WM_TIMER);
        // The highest bit of a 32-bit number is set, so an id that passed through a signed type
        // could come back as a different value.
        EXPECT_EQ(wParam, 0x80000000u);
        // Kills the timer on its second tick before asking to quit, so the count stays at 2.
        if (++ticks == 2) {
            platform::KillTimer(window.Get(), wParam);
            platform::PostQuitMessage(0);
        }
        result = 0;
        return true;
    };
    EXPECT_EQ(platform::SetTimer(window.Get(), 0x80000000u, 15, nullptr), 0x80000000u);
    // Unlike a thread timer, a window timer needs an id from the caller, and 0 is refused.
    EXPECT_EQ(platform::SetTimer(window.Get(), 0, 15, nullptr), 0u);
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(ticks, 2);
}

TEST_F(MessageQueueTest, TimerTicksAreCoalescedAndKillDropsADueTick) {
    RecordingTarget target;
    ScopedTarget window(&target);
    ASSERT_NE(platform::SetTimer(window.Get(), 1, 10, nullptr), 0u);
    std::this_thread::sleep_for(80ms); // several intervals pass while nobody serves the loop
    Message m;
    // Taking the tick also starts a new interval, so the look directly after it finds nothing.
    ASSERT_TRUE(platform::PeekMessage(m, true));
    EXPECT_EQ(m.message, platform::WM_TIMER);
    EXPECT_FALSE(platform::PeekMessage(m, true)); // one tick, not eight

    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(platform::PeekMessage(m, false)); // due again
    // The look before left the tick pending. Killing the timer has to withdraw that tick too, or a
    // handler would get one from a timer it had already stopped.
    EXPECT_TRUE(platform::KillTimer(window.Get(), 1));
    EXPECT_FALSE(platform::PeekMessage(m, false));
}

TEST_F(MessageQueueTest, UnregisteringATargetKillsItsTimers) {
    RecordingTarget target;
    platform::WindowHandle window = platform::RegisterTarget(&target, L"timed");
    ASSERT_NE(platform::SetTimer(window, 3, 10, nullptr), 0u);
    platform::UnregisterTarget(window);
    // The timer went with its target, so there is nothing left to kill; the wait of three
    // intervals shows that no tick follows either.
    EXPECT_FALSE(platform::KillTimer(window, 3));
    std::this_thread::sleep_for(30ms);
    Message m;
    EXPECT_FALSE(platform::PeekMessage(m, true));
}

TEST_F(MessageQueueTest, RemoveQueuedMessagesTakesOnlyTheMatchingOnes) {
    RecordingTarget a, b;
    ScopedTarget first(&a), second(&b);
    platform::PostMessage(first.Get(), platform::WM_USER + 1, 1, 0);
    platform::PostMessage(second.Get(), platform::WM_USER + 1, 2, 0);
    platform::PostMessage(first.Get(), platform::WM_USER + 2, 3, 0);
    platform::PostMessage(first.Get(), platform::WM_USER + 1, 4, 0);
    // Both window and message must match: 2 has the wrong window and 3 the wrong message, so 1 and
    // 4 are returned in the order they were posted. The two others stay queued in their own order.
    auto removed = platform::RemoveQueuedMessages(first.Get(), platform::WM_USER + 1);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].wParam, 1u);
    EXPECT_EQ(removed[1].wParam, 4u);
    Message m;
    ASSERT_TRUE(platform::PeekMessage(m, true));
    EXPECT_EQ(m.wParam, 2u);
    ASSERT_TRUE(platform::PeekMessage(m, true));
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(platform::PeekMessage(m, true));
}

TEST_F(MessageQueueTest, ManyThreadsPostingLoseNothing) {
    RecordingTarget target;
    ScopedTarget window(&target);
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs; the window
        // outlives the threads, which are joined below.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each value encodes its poster and position: poster 2 at position 17 sends 2 *
                // 500 + 17 = 1017, and 1017 / 500 gives 2 with remainder 17.
                platform::PostMessage(window.Get(), platform::WM_USER, t * kEach + i, 0);
            }
        });
    }
    int seen = 0;
    // Starts at -1 so that position 0 already counts as an advance.
    std::vector<int> lastOfThread(kThreads, -1);
    Message m;
    // The count is tested first: after the last of the 2000 messages another GetMessage would
    // block forever.
    while (seen < kThreads * kEach && platform::GetMessage(m) > 0) {
        int value = static_cast<int>(m.wParam);
        int thread = value / kEach;
        EXPECT_GT(value % kEach, lastOfThread[thread]); // per-poster order is kept
        lastOfThread[thread] = value % kEach;
        ++seen;
    }
    for (auto& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(seen, kThreads * kEach);
}

} // namespace
