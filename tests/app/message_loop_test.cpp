/*
 * Runs KAppMessageLoop on the test's own thread and checks the order in which it serves messages,
 * filters, idle handlers and tasks. The helper target, filters and idle handlers write into one
 * shared Journal, and a test compares its entries with the expected sequence. Run returns only
 * after a quit message, so each test arranges one: beforehand, from a handler, or from a worker
 * thread. The message queue belongs to the thread and not to the loop object, which is why the
 * fixture empties it around each test.
 */
#include "runtime/message_loop.h"

#include "platform/message_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using platform::LParam;
using platform::LResult;
using platform::Message;
using platform::WParam;

// Passing true takes each message off the queue; none is dispatched, so no target sees what is
// thrown away.
void Drain() {
    Message m;
    while (platform::PeekMessage(m, true)) {
    }
}

// Writes what happens into one shared log so the order of events can be checked.
class Journal {
public:
    void Add(std::string entry) { entries.push_back(std::move(entry)); }
    std::vector<std::string> entries;
};

class JournalTarget : public platform::IMessageTarget {
public:
    explicit JournalTarget(Journal& journal) : journal_(journal) {}
    bool HandleMessage(std::uint32_t message, WParam, LParam, LResult& result) override {
        // The entry is added before the hook runs, so it stands ahead of anything the hook causes.
        journal_.Add("msg " + std::to_string(message));
        if (onMessage) {
            onMessage(message);
        }
        result = 0;
        return true;
    }
    std::function<void(std::uint32_t)> onMessage;

private:
    Journal& journal_;
};

class JournalIdle : public IIdleHandler {
public:
    JournalIdle(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    bool OnIdle() override {
        // Counted before the hook is called, so the hook receives 1 on the first call.
        ++calls;
        journal_.Add(name_);
        if (onIdle) {
            onIdle(calls);
        }
        return true; // the loop's own answer decides, not ours
    }
    int calls = 0;
    std::function<void(int)> onIdle;

private:
    Journal& journal_;
    std::string name_;
};

class JournalFilter : public IMessageFilter {
public:
    JournalFilter(Journal& journal, std::string name, bool consume)
        : journal_(journal), name_(std::move(name)), consume_(consume) {}
    bool PreTranslateMessage(Message& message) override {
        // Messages below WM_USER pass without an entry, which keeps system messages out of the
        // expected sequences.
        if (message.message < platform::WM_USER) {
            return false;
        }
        journal_.Add(name_);
        return consume_;
    }

private:
    Journal& journal_;
    std::string name_;
    bool consume_;
};

class MessageLoopTest : public ::testing::Test {
protected:
    // A WM_QUIT left by an earlier test would end the next loop at once, so the queue is emptied
    // before the window is registered and again after it is gone.
    void SetUp() override {
        Drain();
        window_ = platform::RegisterTarget(&target_, L"loop test");
    }
    void TearDown() override {
        platform::UnregisterTarget(window_);
        Drain();
    }

    // Must stay declared before target_, which is initialised with a reference to it and is
    // destroyed first.
    Journal journal_;
    JournalTarget target_{journal_};
    platform::WindowHandle window_ = 0;
};

TEST_F(MessageLoopTest, RunReturnsTheQuitCode) {
    KAppMessageLoop loop;
    EXPECT_EQ(loop.ThreadId(), platform::CurrentThreadId());
    platform::PostQuitMessage(42);
    EXPECT_EQ(loop.Run(), 42);
}

TEST_F(MessageLoopTest, QuitPostedWhileIdleHandlersRunEndsTheLoop) {
    KAppMessageLoop loop;
    JournalIdle idle(journal_, "idle");
    // The quit arrives after the loop has already found the queue empty, so the loop must look at
    // the queue again after an idle round instead of waiting.
    idle.onIdle = [](int) { platform::PostQuitMessage(5); };
    loop.AddIdleHandler(&idle);
    EXPECT_EQ(loop.Run(), 5);
    EXPECT_EQ(idle.calls, 1);
}

TEST_F(MessageLoopTest, IdleHandlersRunOncePerIdlePhaseInOrder) {
    KAppMessageLoop loop;
    JournalIdle first(journal_, "first"), second(journal_, "second");
    EXPECT_TRUE(loop.AddIdleHandler(&first));
    EXPECT_TRUE(loop.AddIdleHandler(&second));
    // Adding the same handler twice is refused; otherwise "first" would appear twice in the
    // journal.
    EXPECT_FALSE(loop.AddIdleHandler(&first));
    // Taken here because inside the worker CurrentThreadId would name the worker.
    const platform::ThreadId ui = platform::CurrentThreadId();
    // Nothing arrives for a while: the handlers must still run only once.
    std::thread worker([ui] {
        std::this_thread::sleep_for(100ms);
        // PostQuitMessage has no parameter for a thread, so the worker addresses WM_QUIT to the UI
        // thread itself. The first value is the exit code.
        platform::PostThreadMessage(ui, platform::WM_QUIT, 0, 0);
    });
    EXPECT_EQ(loop.Run(), 0);
    worker.join();
    EXPECT_EQ(journal_.entries, (std::vector<std::string>{"first", "second"}));
}

TEST_F(MessageLoopTest, MouseMovesDoNotRestartIdleButAClickDoes) {
    KAppMessageLoop loop;
    JournalIdle idle(journal_, "idle");
    const platform::WindowHandle window = window_;
    std::thread worker;
    // The first idle call queues four messages that must not begin a new idle phase and starts the
    // worker that clicks later. The second call, which only the click should bring about, ends the
    // loop.
    idle.onIdle = [&](int call) {
        if (call == 1) {
            // A stream of moves, then (later, with the queue empty between) a click.
            platform::PostMessage(window, platform::WM_MOUSEMOVE, 0, 0);
            platform::PostMessage(window, platform::WM_NCMOUSEMOVE, 0, 0);
            platform::PostMessage(window, platform::WM_PAINT, 0, 0);
            platform::PostMessage(window, platform::WM_SYSTIMER, 0, 0);
            worker = std::thread([window] {
                std::this_thread::sleep_for(80ms);
                platform::PostMessage(window, platform::WM_LBUTTONDOWN, 0, 0);
            });
        } else {
            platform::PostQuitMessage(0);
        }
    };
    loop.AddIdleHandler(&idle);
    EXPECT_EQ(loop.Run(), 0);
    worker.join();
    // 512, 160, 15 and 280 are the four messages in the order posted, and 513 is the click. Had
    // one of the four restarted idling, the second "idle" would stand before "msg 513".
    EXPECT_EQ(journal_.entries, (std::vector<std::string>{"idle", "msg 512", "msg 160", "msg 15",
                                                          "msg 280", "msg 513", "idle"}));
}

struct IdleRuleCase {
    std::uint32_t message;
    bool restarts;
};

// GoogleTest finds this function through the namespace of IdleRuleCase, so the two must stay
// together. It makes a failing row show its message number.
void PrintTo(const IdleRuleCase& c, std::ostream* out) {
    *out << "message " << c.message;
}

class IdleRuleTable : public ::testing::TestWithParam<IdleRuleCase> {};

TEST_P(IdleRuleTable, OnlyStreamingMessagesKeepTheIdlePhase) {
    Message m{0, GetParam().message, 0, 0};
    EXPECT_EQ(KAppMessageLoop::RestartsIdle(m), GetParam().restarts);
}

// The two timers differ: WM_SYSTIMER keeps the idle phase, while WM_TIMER starts a new one.
INSTANTIATE_TEST_SUITE_P(Messages, IdleRuleTable,
                         ::testing::Values(IdleRuleCase{platform::WM_MOUSEMOVE, false},
                                           IdleRuleCase{platform::WM_NCMOUSEMOVE, false},
                                           IdleRuleCase{platform::WM_PAINT, false},
                                           IdleRuleCase{platform::WM_SYSTIMER, false},
                                           IdleRuleCase{platform::WM_TIMER, true},
                                           IdleRuleCase{platform::WM_LBUTTONDOWN, true},
                                           IdleRuleCase{platform::WM_MOUSELEAVE, true},
                                           IdleRuleCase{WM_RUN_TASK, true},
                                           IdleRuleCase{platform::WM_USER, true}));

TEST_F(MessageLoopTest, FiltersAreAskedFromTheLastAddedAndCanConsume) {
    KAppMessageLoop loop;
    JournalFilter early(journal_, "early", false), late(journal_, "late", false),
        eater(journal_, "eater", true);
    loop.AddMessageFilter(&early);
    loop.AddMessageFilter(&late);
    platform::PostMessage(window_, platform::WM_USER + 1, 0, 0);
    // Runs while the first message is being dispatched, so the filter list changes under a running
    // loop. The second message is posted ahead of the quit so that it is still handled.
    target_.onMessage = [&](std::uint32_t message) {
        if (message == platform::WM_USER + 1) {
            loop.AddMessageFilter(&eater);
            platform::PostMessage(window_, platform::WM_USER + 2, 0, 0);
            platform::PostQuitMessage(0);
        }
    };
    EXPECT_EQ(loop.Run(), 0);
    // The second message is consumed by the newest filter and never reaches the window.
    EXPECT_EQ(journal_.entries, (std::vector<std::string>{"late", "early", "msg 1025", "eater"}));
    EXPECT_TRUE(loop.RemoveMessageFilter(&eater));
    EXPECT_FALSE(loop.RemoveMessageFilter(&eater));
}

TEST_F(MessageLoopTest, AFilterMayRemoveItselfWhileAsked) {
    KAppMessageLoop loop;
    class SelfRemoving : public IMessageFilter {
    public:
        explicit SelfRemoving(KAppMessageLoop& loop) : loop_(loop) {}
        bool PreTranslateMessage(Message&) override {
            ++calls;
            // Shrinks the filter list while the loop is asking its filters, so the loop must cope
            // with an entry disappearing during the walk. The second message then finds no filter,
            // and calls stays at 1.
            loop_.RemoveMessageFilter(this);
            return false;
        }
        int calls = 0;

    private:
        KAppMessageLoop& loop_;
    } filter(loop);
    loop.AddMessageFilter(&filter);
    platform::PostMessage(window_, platform::WM_USER, 0, 0);
    platform::PostMessage(window_, platform::WM_USER, 0, 0);
    platform::PostQuitMessage(0);
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(filter.calls, 1);
}

// Plain members suffice because the tests read them on the loop's thread, where the tasks are
// expected to run too.
class CountingTask : public IRunTask {
public:
    void Run() override {
        ++runs;
        thread = platform::CurrentThreadId();
    }
    int runs = 0;
    platform::ThreadId thread = 0;
};

TEST_F(MessageLoopTest, RunTaskMessagesRunTheirTaskOnTheLoopThread) {
    KAppMessageLoop loop;
    CountingTask task;
    JournalFilter filter(journal_, "filter", true);
    loop.AddMessageFilter(&filter); // a task message is not offered to the filters
    const platform::ThreadId ui = loop.ThreadId();
    std::thread animator([&] {
        for (int i = 0; i < 3; ++i) {
            // The message carries only a pointer, so the task must outlive the queued messages.
            // The same task posted three times has to run three times and must not be merged into
            // one run.
            platform::PostThreadMessage(ui, WM_RUN_TASK, reinterpret_cast<WParam>(&task), 0);
        }
        platform::PostThreadMessage(ui, WM_RUN_TASK, 0, 0); // a null task is ignored
        // Posted last, so the tasks ahead of it run first; its 3 becomes the result of Run.
        platform::PostThreadMessage(ui, platform::WM_QUIT, 3, 0);
    });
    EXPECT_EQ(loop.Run(), 3);
    animator.join();
    EXPECT_EQ(task.runs, 3);
    EXPECT_EQ(task.thread, platform::CurrentThreadId());
    EXPECT_TRUE(journal_.entries.empty());
}

// An animation must not freeze while a dialog runs its own loop or a toolkit runs one (a file
// chooser, a menu): the task messages run there too, once each.
TEST_F(MessageLoopTest, RunTaskMessagesAlsoRunInsideNestedLoops) {
    // Only constructed for now. Run is not called until the end, so the tasks before that have to
    // be run by the nested loops.
    KAppMessageLoop loop;
    CountingTask task;
    const platform::ThreadId ui = loop.ThreadId();
    auto postTasks = [&](int count) {
        std::thread animator([&] {
            for (int i = 0; i < count; ++i) {
                platform::PostThreadMessage(ui, WM_RUN_TASK, reinterpret_cast<WParam>(&task), 0);
            }
        });
        // Joining here means all the tasks are already queued when the nested loop begins.
        animator.join();
    };

    postTasks(2);
    EXPECT_TRUE(platform::RunModalLoop([&] { return task.runs == 2; }));

    GMainLoop* glibLoop = g_main_loop_new(g_main_context_default(), FALSE);
    // GLib takes a plain function pointer, so the callback cannot capture anything and gets its
    // data through this struct, which must live until the timer is removed.
    struct Watch {
        CountingTask* task;
        GMainLoop* loop;
    } watch{&task, glibLoop};
    g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            // Two runs from the modal loop plus three from this one make 5. Until then the timer
            // stays and checks again.
            if (w->task->runs < 5) {
                return G_SOURCE_CONTINUE;
            }
            g_main_loop_quit(w->loop);
            return G_SOURCE_REMOVE;
        },
        &watch);
    postTasks(3);
    g_main_loop_run(glibLoop);
    g_main_loop_unref(glibLoop);
    EXPECT_EQ(task.runs, 5);

    platform::PostQuitMessage(0);
    EXPECT_EQ(loop.Run(), 0);
    // The final Run adds nothing, which shows that no task was left in the queue to run a second
    // time.
    EXPECT_EQ(task.runs, 5);
}

TEST_F(MessageLoopTest, RemovedIdleHandlersAreNotCalled) {
    KAppMessageLoop loop;
    JournalIdle kept(journal_, "kept"), removed(journal_, "removed");
    loop.AddIdleHandler(&kept);
    loop.AddIdleHandler(&removed);
    EXPECT_TRUE(loop.RemoveIdleHandler(&removed));
    // Only the kept handler posts the quit, so its call ends the loop and the journal shows
    // whether the removed one ran as well.
    kept.onIdle = [](int) { platform::PostQuitMessage(0); };
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(journal_.entries, (std::vector<std::string>{"kept"}));
}

} // namespace
