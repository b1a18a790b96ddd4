// Messages of every kind reach the loop that is running when they come, once, whichever kind of
// loop is nested inside which: our own (a modal dialog), a toolkit's (GLib, as a file chooser or
// menu runs it), or ours inside a toolkit callback.

#include "platform/headless_window.h"
#include "platform/linux/main_context.h"
#include "platform/message_queue.h"

#include "common/window_params.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::LParam;
using platform::LResult;
using platform::Message;
using platform::WParam;

namespace {

using testwin::Params;

// Which loop runs inside the outer one: our modal loop from a message handler, a GLib loop from a
// message handler, or our modal loop from a GLib callback.
enum class Loop { NestedGetMessage, GlibLoopInHandler, GetMessageInGlibCallback };
// What is triggered just before the inner loop starts; each kind reaches the thread by its own
// way.
enum class Event {
    Post,
    CrossThreadSend,
    WindowTimer,
    ThreadTimer,
    Quit,
    Input,
    Paint,
    ThreadTask
};

// The names form the test names, as in GlibLoopInHandler_Post, so they may hold only letters,
// digits and underscores.
const char* Name(Loop loop) {
    switch (loop) {
    case Loop::NestedGetMessage:
        return "NestedGetMessage";
    case Loop::GlibLoopInHandler:
        return "GlibLoopInHandler";
    case Loop::GetMessageInGlibCallback:
        return "GetMessageInGlibCallback";
    }
    return "";
}

const char* Name(Event event) {
    switch (event) {
    case Event::Post:
        return "Post";
    case Event::CrossThreadSend:
        return "CrossThreadSend";
    case Event::WindowTimer:
        return "WindowTimer";
    case Event::ThreadTimer:
        return "ThreadTimer";
    case Event::Quit:
        return "Quit";
    case Event::Input:
        return "Input";
    case Event::Paint:
        return "Paint";
    case Event::ThreadTask:
        return "ThreadTask";
    }
    return "";
}

constexpr std::uint32_t kStart = platform::WM_USER + 1;
constexpr std::uint32_t kPosted = platform::WM_USER + 2;
constexpr std::uint32_t kSent = platform::WM_USER + 3;
constexpr std::uint32_t kTask = platform::WM_APP + 7;
// The first timer is the event under test, the second ends a run after a short wait, and the third
// ends one in which nothing arrived.
constexpr platform::TimerId kEventTimer = 1;
constexpr platform::TimerId kGraceTimer = 2;
constexpr platform::TimerId kSafetyTimer = 3;
constexpr int kQuitCode = 7;

class Harness;
// The thread message handler and the thread timer procedure are static and get no object, so they
// find the harness here. Only one may exist at a time.
Harness* g_harness = nullptr;

// Plays through one combination of loop and event. Run starts the outer loop, which leads to Nest;
// Nest triggers the event and runs the inner loop, and whatever handler the event reaches calls
// Deliver. That records the depth and lets the inner loop end, after which a timer or the quit
// itself ends the outer one.
class Harness : public platform::IMessageTarget {
public:
    Harness(Loop loop, Event event) : loop_(loop), event_(event) {
        window_ = platform::CreateHeadlessWindow(this, Params(L"nested", {0, 0, 100, 100}));
        g_harness = this;
        previousHandler_ = platform::SetThreadMessageHandler(&Harness::OnThreadMessage);
    }
    // The window goes first, while the rest of the harness still exists. The thread must be joined
    // because destroying a joinable std::thread ends the program.
    ~Harness() {
        window_.reset();
        platform::SetThreadMessageHandler(previousHandler_);
        g_harness = nullptr;
        if (sender_.joinable()) {
            sender_.join();
        }
    }

    // Runs the outer loop (ours) and answers its exit code.
    int Run() {
        // A lost event would leave the loops waiting forever; after 5 s this timer sets timedOut
        // and quits, so the test fails instead.
        platform::SetTimer(window_->Handle(), kSafetyTimer, 5000, nullptr);
        if (loop_ == Loop::GetMessageInGlibCallback) {
            // GLib calls NestFromGlib from within our GetMessage below, so the inner loop starts
            // inside a toolkit callback. In the other cases a posted message starts it from a
            // handler.
            g_timeout_add(0, &Harness::NestFromGlib, this);
        } else {
            platform::PostMessage(window_->Handle(), kStart, 0, 0);
        }
        Message m;
        int got;
        while ((got = platform::GetMessage(m)) > 0) {
            platform::DispatchMessage(m);
        }
        if (sender_.joinable()) {
            sender_.join();
        }
        return got == 0 ? static_cast<int>(m.wParam) : -1;
    }

    std::vector<int> deliveredAt; // nesting depth at each delivery
    bool timedOut = false;

private:
    // Each event has its own message, and Deliver is told whether it is the one this run
    // triggered; a stray message of another kind fails the test.
    bool HandleMessage(std::uint32_t message, WParam wParam, LParam, LResult& result) override {
        result = 0;
        switch (message) {
        case kStart:
            Nest();
            return true;
        case kPosted:
            Deliver(event_ == Event::Post);
            return true;
        case kSent:
            Deliver(event_ == Event::CrossThreadSend);
            // The sending thread compares this answer, so the reply is checked as well as the
            // delivery.
            result = 42;
            return true;
        case platform::WM_MOUSEMOVE:
            Deliver(event_ == Event::Input);
            return true;
        case platform::WM_PAINT: {
            const auto region = platform::BeginPaint(window_->Handle());
            // The two areas from Trigger are joined into one: the smallest left and top are 1 and
            // 2, the largest right and bottom 30 and 40.
            EXPECT_EQ(region.Bounds(), (platform::Rect{1, 2, 30, 40}));
            Deliver(event_ == Event::Paint);
            return true;
        }
        case platform::WM_TIMER:
            if (wParam == kEventTimer) {
                // A timer repeats until killed, so it is stopped at once; a further tick would
                // count as a second delivery.
                platform::KillTimer(window_->Handle(), kEventTimer);
                Deliver(event_ == Event::WindowTimer);
            } else if (wParam == kGraceTimer) {
                platform::KillTimer(window_->Handle(), kGraceTimer);
                platform::PostQuitMessage(0);
            } else if (wParam == kSafetyTimer) {
                timedOut = true;
                platform::PostQuitMessage(-1);
            }
            return true;
        default:
            return false;
        }
    }

    static void OnThreadMessage(const Message& m) {
        if (m.message == kTask && g_harness != nullptr) {
            g_harness->Deliver(g_harness->event_ == Event::ThreadTask);
        }
    }

    static void OnThreadTimer(platform::WindowHandle, std::uint32_t, platform::TimerId id,
                              std::uint32_t) {
        // Also a repeating timer, killed by the id it was given so that it delivers once.
        platform::KillTimer(0, id);
        g_harness->Deliver(g_harness->event_ == Event::ThreadTimer);
    }

    static gboolean NestFromGlib(gpointer self) {
        static_cast<Harness*>(self)->Nest();
        return G_SOURCE_REMOVE;
    }

    // Common end of each event except the quit, which reaches no handler. A GLib loop has to be
    // told to end; our modal loop sees for itself that deliveredAt is no longer empty.
    void Deliver(bool expected) {
        EXPECT_TRUE(expected) << "a message of another event came";
        deliveredAt.push_back(depth_);
        if (glibLoop_ != nullptr) {
            g_main_loop_quit(glibLoop_);
        }
    }

    // Called before the inner loop runs, so the event is waiting or still on its way when that
    // loop starts.
    void Trigger() {
        const auto window = window_->Handle();
        switch (event_) {
        case Event::Post:
            platform::PostMessage(window, kPosted, 0, 0);
            break;
        case Event::CrossThreadSend:
            // Needs another thread, because a send to a target of the own thread would call the
            // handler directly without any loop.
            sender_ = std::thread(
                [window] { EXPECT_EQ(platform::SendMessage(window, kSent, 0, 0), 42); });
            break;
        case Event::WindowTimer:
            platform::SetTimer(window, kEventTimer, 10, nullptr);
            break;
        case Event::ThreadTimer:
            platform::SetTimer(0, 0, 10, &Harness::OnThreadTimer);
            break;
        case Event::Quit:
            platform::PostQuitMessage(kQuitCode);
            break;
        case Event::Input:
            // Two moves but one expected delivery: moves that have not been handled yet are
            // merged.
            window_->InjectMouseMove({3, 4});
            window_->InjectMouseMove({5, 6});
            break;
        case Event::Paint:
            // Two areas are marked before anything is painted, and a single WM_PAINT must cover
            // both.
            platform::Invalidate(window, {1, 2, 10, 10});
            platform::Invalidate(window, {20, 30, 30, 40});
            break;
        case Event::ThreadTask: {
            const auto self = platform::CurrentThreadId();
            sender_ = std::thread([self] { platform::PostThreadMessage(self, kTask, 0, 0); });
            break;
        }
        }
    }

    // The depth is raised before the event is triggered and lowered after the inner loop has
    // ended, so a delivery records 1 inside and 0 if it comes too late.
    void Nest() {
        ++depth_;
        Trigger();
        if (loop_ == Loop::GlibLoopInHandler) {
            // The loop must run on the context of this thread's queue, or it would never see the
            // queue's messages.
            glibLoop_ = g_main_loop_new(platform::glib::ThreadMainContext(), FALSE);
            // A quit closes the toolkit's loop (as it closes a file chooser) and stays for ours.
            platform::glib::SetForeignLoopQuitHandler([this] {
                deliveredAt.push_back(depth_);
                g_main_loop_quit(glibLoop_);
            });
            g_main_loop_run(glibLoop_);
            // Removed before the loop is released, since the handler uses glibLoop_. Clearing the
            // pointer then keeps a late Deliver from quitting a loop that no longer exists.
            platform::glib::SetForeignLoopQuitHandler(nullptr);
            g_main_loop_unref(glibLoop_);
            glibLoop_ = nullptr;
        } else {
            // Answers true when the condition ended the loop and false when a quit did. The quit
            // is no message for a handler, so its delivery is recorded here.
            const bool ended = platform::RunModalLoop([this] { return !deliveredAt.empty(); });
            if (!ended) {
                deliveredAt.push_back(depth_); // the quit ended our nested loop
            }
        }
        --depth_;
        // Give duplicates time to show before the outer loop ends.
        if (event_ != Event::Quit) {
            platform::SetTimer(window_->Handle(), kGraceTimer, 40, nullptr);
        }
    }

    Loop loop_;
    Event event_;
    std::unique_ptr<platform::HeadlessWindow> window_;
    platform::ThreadMessageHandler previousHandler_ = nullptr;
    std::thread sender_;
    // 0 in the outer loop, 1 while the nested one runs.
    int depth_ = 0;
    GMainLoop* glibLoop_ = nullptr;
};

using Cell = std::tuple<Loop, Event>;
class NestedLoopTest : public testing::TestWithParam<Cell> {};

TEST_P(NestedLoopTest, DeliveredOnceOnTheLoopRunningWhenItCame) {
    const auto [loop, event] = GetParam();
    Harness harness(loop, event);
    const int code = harness.Run();
    ASSERT_FALSE(harness.timedOut);
    // One entry of 1 means once and in the inner loop; a duplicate reaching the outer loop would
    // give {1, 0}.
    EXPECT_EQ(harness.deliveredAt, std::vector<int>{1});
    // A quit that ended the inner loop still ends the outer one, and only once.
    EXPECT_EQ(code, event == Event::Quit ? kQuitCode : 0);
    Message m;
    // Empties the queue for the next test and checks that the quit was used up.
    while (platform::PeekMessage(m, true)) {
        EXPECT_NE(m.message, platform::WM_QUIT) << "a second quit";
    }
}

// Three loops times eight events make 24 tests.
INSTANTIATE_TEST_SUITE_P(
    Table, NestedLoopTest,
    testing::Combine(testing::Values(Loop::NestedGetMessage, Loop::GlibLoopInHandler,
                                     Loop::GetMessageInGlibCallback),
                     testing::Values(Event::Post, Event::CrossThreadSend, Event::WindowTimer,
                                     Event::ThreadTimer, Event::Quit, Event::Input, Event::Paint,
                                     Event::ThreadTask)),
    [](const auto& info) {
        return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param));
    });

// A worker's burst of progress messages must not starve the toolkit: its timeouts, input and
// redraws still run while the burst drains.
TEST(LoopFairnessTest, GlibTimeoutFiresWhileABurstOfPostsDrains) {
    // At 20 microseconds or more each, 10000 messages take at least 200 ms, so a timeout due after
    // 20 ms falls well within the burst.
    constexpr int kBurst = 10000;
    struct Busy : platform::IMessageTarget {
        bool HandleMessage(std::uint32_t message, WParam, LParam, LResult&) override {
            if (message != kPosted) {
                return false;
            }
            // Some work per message, as a progress tick's formatting and repaint would do.
            const auto until = std::chrono::steady_clock::now() + 20us;
            while (std::chrono::steady_clock::now() < until) {
            }
            if (++handled == kBurst) {
                platform::PostQuitMessage(0);
            }
            return true;
        }
        int handled = 0;
    } busy;
    const auto window = platform::RegisterTarget(&busy, L"busy");
    struct Probe {
        Busy* busy;
        // Stays at -1 if the timeout never fires, which differs from firing before the first
        // message was handled.
        int handledWhenFired = -1;
    } probe{&busy};
    Message drain;
    while (platform::PeekMessage(drain, true)) {
    }
    // Armed before the burst is posted, so it becomes due while the queue is still full.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Probe*>(data);
            p->handledWhenFired = p->busy->handled;
            return G_SOURCE_REMOVE;
        },
        &probe);
    // The whole burst is queued before the loop starts, so the queue is never empty in between and
    // the timeout gets no idle moment to run in.
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(platform::PostMessage(window, kPosted, 0, 0));
    }
    Message m;
    while (platform::GetMessage(m) > 0) {
        platform::DispatchMessage(m);
    }
    platform::UnregisterTarget(window);
    EXPECT_EQ(busy.handled, kBurst);
    EXPECT_GE(probe.handledWhenFired, 0) << "the timeout never fired";
    // Reaching the full count would mean that the timeout ran only after the last message.
    EXPECT_LT(probe.handledWhenFired, kBurst) << "the timeout waited for the whole burst";
}

} // namespace
