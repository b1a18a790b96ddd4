/*
 * Checks calls that one thread hands to the UI thread: posting packs a method and its arguments
 * into a record, which travels as a window message and is run by HandleCallMessage on arrival.
 * FakeApp owns the receiving window and notes what was delivered and on which thread. Much of the
 * testing concerns ownership, since a record and the arguments handed over with it must be freed
 * whether the call runs, cannot be posted or is discarded with its window. Some tests run a real
 * loop, others take messages off the queue by hand.
 */
#include "runtime/msg_thread_func.h"

#include "runtime/message_loop.h"
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

void Drain() {
    platform::Message m;
    while (platform::PeekMessage(m, true)) {
    }
}

// Stands in for the application object: owns the window that receives the calls.
class FakeApp : public platform::IMessageTarget, public KMsgThreadFunc<FakeApp> {
public:
    FakeApp() { window_ = platform::RegisterTarget(this, L"fake app"); }
    ~FakeApp() { DestroyWindow(); }

    platform::WindowHandle MessageWindow() const { return window_; }
    // The window is unregistered first so that no further call can be queued for it, and then the
    // records still waiting are freed. Setting the handle to 0 makes a second call harmless, which
    // is needed because tests call this and the destructor calls it again.
    void DestroyWindow() {
        if (window_ != 0) {
            platform::UnregisterTarget(window_);
            DiscardPendingCalls(window_);
            window_ = 0;
        }
    }

    bool HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam lParam,
                       platform::LResult& result) override {
        // Answers false for any message other than the call message, which leaves that message
        // unhandled.
        return HandleCallMessage(message, wParam, lParam, result);
    }

    void Deliver(std::uintptr_t key) {
        keys.push_back(key);
        threads.push_back(platform::CurrentThreadId());
        // 0xFFFF serves as the end marker: it is recorded like the other keys and then stops the
        // loop.
        if (key == 0xFFFF) {
            platform::PostQuitMessage(0);
        }
    }
    void DeliverPair(std::uintptr_t first, std::uintptr_t second) {
        keys.push_back(first);
        keys.push_back(second);
    }

    std::vector<std::uintptr_t> keys;
    std::vector<platform::ThreadId> threads;

private:
    platform::WindowHandle window_ = 0;
};

class MsgThreadFuncTest : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override { Drain(); }
};

TEST_F(MsgThreadFuncTest, TheCallMessageIsRegisteredWithTheTickCount) {
    EXPECT_EQ(MsgThreadCallMessageName(1234), L"{CEB2733C-F957-46dc-9E4A-540CB8B1B257}_1234");
    // The tick count is written as a signed 32-bit number, so 0xFFFFFFFF turns into -1.
    EXPECT_EQ(MsgThreadCallMessageName(0xFFFFFFFFu), L"{CEB2733C-F957-46dc-9E4A-540CB8B1B257}_-1");
    FakeApp app;
    EXPECT_GE(app.CallMessage(), platform::kFirstRegisteredMessage);
    EXPECT_LE(app.CallMessage(), platform::kLastRegisteredMessage);
}

TEST_F(MsgThreadFuncTest, CallsFromAWorkerRunOnTheUiThreadInOrder) {
    FakeApp app;
    // The worker may post before the loop below exists; those calls wait in the queue of the
    // thread that owns the window.
    std::thread worker([&] {
        for (std::uintptr_t key = 1; key <= 5; ++key) {
            EXPECT_TRUE(app.Post(&app, &FakeApp::Deliver, key));
        }
        EXPECT_TRUE(app.Post(&app, &FakeApp::Deliver, 0xFFFF));
    });
    KAppMessageLoop loop;
    EXPECT_EQ(loop.Run(), 0);
    worker.join();
    EXPECT_EQ(app.keys, (std::vector<std::uintptr_t>{1, 2, 3, 4, 5, 0xFFFF}));
    for (auto thread : app.threads) {
        EXPECT_EQ(thread, platform::CurrentThreadId());
    }
}

TEST_F(MsgThreadFuncTest, TwoValueCallsCarryBothValues) {
    FakeApp app;
    EXPECT_TRUE(app.PostValues(&app, &FakeApp::DeliverPair, 7, 8));
    platform::Message m;
    // One message carries both values, so a single peek and dispatch completes the call without a
    // loop.
    ASSERT_TRUE(platform::PeekMessage(m, true));
    platform::DispatchMessage(m);
    EXPECT_EQ(app.keys, (std::vector<std::uintptr_t>{7, 8}));
}

TEST_F(MsgThreadFuncTest, ACallAfterTheWindowIsGoneIsLostAndFreed) {
    FakeApp app;
    app.DestroyWindow();
    // Starts as true so that the false checked below can only come from Post.
    bool posted = true;
    std::thread worker([&] { posted = app.Post(&app, &FakeApp::Deliver, 1); });
    worker.join();
    EXPECT_FALSE(posted);
    platform::Message m;
    EXPECT_FALSE(platform::PeekMessage(m, true));
    EXPECT_TRUE(app.keys.empty());
    // The leak checker of the sanitizer build confirms the record was freed.
}

TEST_F(MsgThreadFuncTest, CallsQueuedBeforeTheWindowWentAreFreedWithoutRunning) {
    FakeApp app;
    ASSERT_TRUE(app.Post(&app, &FakeApp::Deliver, 1));
    ASSERT_TRUE(app.Post(&app, &FakeApp::Deliver, 2));
    const platform::WindowHandle window = app.MessageWindow();
    // Unregisters directly instead of through DestroyWindow, so that the number of discarded
    // records can be checked.
    platform::UnregisterTarget(window);
    EXPECT_EQ(app.DiscardPendingCalls(window), 2u);
    platform::Message m;
    EXPECT_FALSE(platform::PeekMessage(m, true));
    EXPECT_TRUE(app.keys.empty());
}

TEST_F(MsgThreadFuncTest, ANullRecordAnswersMinusOne) {
    FakeApp app;
    platform::LResult result = 0;
    // A null record still counts as handled, so the method returns true and reports the failure
    // through the result, -1.
    EXPECT_TRUE(app.HandleCallMessage(app.CallMessage(), 0, 0, result));
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(app.HandleCallMessage(platform::WM_USER, 0, 0, result));
    EXPECT_EQ(platform::SendMessage(app.MessageWindow(), app.CallMessage(), 0, 0), -1);
}

// Counts instead of deleting itself, so one object can live on the stack and be released several
// times.
class RefArg : public IMsgThreadRefArg {
public:
    void Release() override { ++releases; }
    int releases = 0;
};

// The count lies outside the object because the object is gone by the time the test reads it.
class OwnedArg : public IMsgThreadOwnedArg {
public:
    explicit OwnedArg(int& deletions) : deletions_(deletions) {}
    ~OwnedArg() override { ++deletions_; }

private:
    int& deletions_;
};

class InterfaceApp : public FakeApp {
public:
    void TakeRefs(IMsgThreadRefArg* a, IMsgThreadRefArg* b) {
        refCalls += (a != nullptr && b != nullptr) ? 1 : 0;
    }
    void TakeOwned(IMsgThreadOwnedArg* a, IMsgThreadOwnedArg* b) {
        ownedCalls += (a != nullptr && b != nullptr) ? 1 : 0;
    }
    int refCalls = 0;
    int ownedCalls = 0;
};

TEST_F(MsgThreadFuncTest, InterfaceArgumentsAreReleasedAfterTheCallWhenAsked) {
    InterfaceApp app;
    // InterfaceApp inherits the call support typed for FakeApp, so calls to its own methods need
    // this separate object, which has its own call message.
    KMsgThreadFunc<InterfaceApp> calls;
    RefArg a, b;
    int deletions = 0;

    // The window handler of InterfaceApp only knows its own call message; run the records by hand.
    auto runQueued = [&] {
        platform::Message m;
        while (platform::PeekMessage(m, true)) {
            platform::LResult result = 0;
            EXPECT_TRUE(calls.HandleCallMessage(m.message, m.wParam, m.lParam, result));
        }
    };
    // The last argument decides about releasing. Both posts make the call, but only the first
    // releases, so refCalls reaches 2 while each argument is released once.
    EXPECT_TRUE(calls.PostRefArgs(&app, &InterfaceApp::TakeRefs, &a, &b, true));
    EXPECT_TRUE(calls.PostRefArgs(&app, &InterfaceApp::TakeRefs, &a, &b, false));
    EXPECT_TRUE(calls.PostOwnedArgs(&app, &InterfaceApp::TakeOwned, new OwnedArg(deletions),
                                    new OwnedArg(deletions), true));
    runQueued();
    EXPECT_EQ(app.refCalls, 2);
    EXPECT_EQ(a.releases, 1);
    EXPECT_EQ(b.releases, 1);
    EXPECT_EQ(app.ownedCalls, 1);
    EXPECT_EQ(deletions, 2);

    // One argument missing: no call, but what was handed over is still released.
    EXPECT_TRUE(calls.PostRefArgs(&app, &InterfaceApp::TakeRefs, &a, nullptr, true));
    runQueued();
    EXPECT_EQ(app.refCalls, 2);
    EXPECT_EQ(a.releases, 2);

    // A failed post releases too.
    app.DestroyWindow();
    // Both arguments are deleted before the post returns, taking the count from 2 to 4 with no
    // message to run.
    EXPECT_FALSE(calls.PostOwnedArgs(&app, &InterfaceApp::TakeOwned, new OwnedArg(deletions),
                                     new OwnedArg(deletions), true));
    EXPECT_EQ(deletions, 4);
}

} // namespace
