/*
 * Checks when delayed tasks run, when they are freed, and that a window is not deleted while its
 * own handler is still running. Tasks write their run and their destruction into a log, so
 * comparing the log checks the order of both. Tests that need time to pass run a real message
 * loop, which ends when the task with the longest wait posts the quit. The scheduler is one object
 * shared by the tests, so each test has to run or cancel what it posts.
 */
#include "runtime/delay_task.h"

#include "runtime/message_loop.h"
#include "platform/message_queue.h"
#include "ui/host/dialog_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Empties the queue so that a message left by one test, a quit above all, cannot end or disturb
// the loop of the next. It kills no timers.
void Drain() {
    platform::Message m;
    while (platform::PeekMessage(m, true)) {
    }
}

// Records its run and its destruction in shared lists.
class RecordingTask : public IDelayTask {
public:
    RecordingTask(std::string name, std::vector<std::string>& log,
                  std::function<void()> action = {})
        : name_(std::move(name)), log_(log), action_(std::move(action)) {}
    ~RecordingTask() override { log_.push_back("free " + name_); }
    int Run() override {
        log_.push_back("run " + name_);
        // Calling an empty std::function would throw, and tasks that only record themselves have
        // none.
        if (action_) {
            action_();
        }
        return 0;
    }

private:
    std::string name_;
    // A reference to the fixture's log, which dies with the test while the scheduler lives on. A
    // task still pending at that point would later write into a destroyed vector.
    std::vector<std::string>& log_;
    std::function<void()> action_;
};

// Runs the loop until a task posts the quit; a thread timer guards against hanging.
void RunLoop() {
    // The limit of 10000 is far above the longest delay posted here, 150, so it fires only when no
    // task ended the loop. It then records a failure and quits, so the run goes on.
    platform::TimerId guard = platform::SetTimer(
        0, 0, 10000, [](platform::WindowHandle, std::uint32_t, platform::TimerId, std::uint32_t) {
            ADD_FAILURE() << "the loop did not end";
            platform::PostQuitMessage(1);
        });
    KAppMessageLoop loop;
    loop.Run();
    // Left alive, the guard could fire in a later test's loop and fail that test instead.
    platform::KillTimer(0, guard);
}

class DelayTaskTest : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override { Drain(); }
    DelayTaskScheduler& scheduler_ = DelayTaskScheduler::Instance();
    std::vector<std::string> log_;
};

TEST_F(DelayTaskTest, TheSchedulerIsOneObject) {
    EXPECT_EQ(&DelayTaskScheduler::Instance(), &scheduler_);
}

// The quit comes from c at 40, after both tasks at 10. Each "free" directly follows its "run", so
// a task is destroyed before the next one starts, and c is still freed although it has already
// asked the loop to end.
TEST_F(DelayTaskTest, TasksWithTheSameDelayRunInPostingOrderAndAreFreedOnce) {
    scheduler_.Post(std::make_unique<RecordingTask>("a", log_), 10);
    scheduler_.Post(std::make_unique<RecordingTask>("b", log_), 10);
    scheduler_.Post(
        std::make_unique<RecordingTask>("c", log_, [] { platform::PostQuitMessage(0); }), 40);
    RunLoop();
    EXPECT_EQ(log_,
              (std::vector<std::string>{"run a", "free a", "run b", "free b", "run c", "free c"}));
    EXPECT_EQ(scheduler_.PendingCount(), 0u);
}

// The later task is posted first, so running in posting order would fail here.
TEST_F(DelayTaskTest, ShorterDelaysRunFirst) {
    scheduler_.Post(
        std::make_unique<RecordingTask>("late", log_, [] { platform::PostQuitMessage(0); }), 60);
    scheduler_.Post(std::make_unique<RecordingTask>("early", log_), 10);
    RunLoop();
    EXPECT_EQ(log_, (std::vector<std::string>{"run early", "free early", "run late", "free late"}));
}

TEST_F(DelayTaskTest, ACancelledTaskIsFreedWithoutRunning) {
    platform::TimerId id = scheduler_.Post(std::make_unique<RecordingTask>("x", log_), 10);
    ASSERT_NE(id, 0u);
    scheduler_.Cancel(id);
    // The task is freed inside Cancel, before any loop has run.
    EXPECT_EQ(log_, (std::vector<std::string>{"free x"}));
    // The loop lasts until 30, past the cancelled task's 10, so a timer that was still alive would
    // show up as "run x".
    scheduler_.Post(
        std::make_unique<RecordingTask>("end", log_, [] { platform::PostQuitMessage(0); }), 30);
    RunLoop();
    EXPECT_EQ(log_, (std::vector<std::string>{"free x", "run end", "free end"}));
}

// An id that has been used up may be cancelled again and again, and so may 0, the value Post
// returns for a refused task.
TEST_F(DelayTaskTest, CancellingATaskThatAlreadyRanHasNoEffect) {
    platform::TimerId id = scheduler_.Post(
        std::make_unique<RecordingTask>("once", log_, [] { platform::PostQuitMessage(0); }), 10);
    RunLoop();
    scheduler_.Cancel(id);
    scheduler_.Cancel(id);
    scheduler_.Cancel(0);
    EXPECT_EQ(log_, (std::vector<std::string>{"run once", "free once"}));
}

TEST_F(DelayTaskTest, ATaskMayPostAndCancelWhileItRuns) {
    platform::TimerId doomed = scheduler_.Post(std::make_unique<RecordingTask>("doomed", log_), 50);
    platform::TimerId self = 0;
    // The id is known only after Post returns, so the lambda captures it by reference and reads it
    // later, when the loop runs the task.
    self = scheduler_.Post(std::make_unique<RecordingTask>(
                               "first", log_,
                               [&] {
                                   scheduler_.Cancel(doomed);
                                   // Cancelling the running task must not destroy it, since its
                                   // Run is still on the stack. The log shows this: "free doomed"
                                   // comes at once, "free first" only after the action is over.
                                   scheduler_.Cancel(self);
                                   scheduler_.Post(
                                       std::make_unique<RecordingTask>(
                                           "second", log_, [] { platform::PostQuitMessage(0); }),
                                       10);
                               }),
                           10);
    RunLoop();
    EXPECT_EQ(log_, (std::vector<std::string>{"run first", "free doomed", "free first",
                                              "run second", "free second"}));
}

TEST_F(DelayTaskTest, NullTasksAreRefused) {
    EXPECT_EQ(scheduler_.Post(nullptr, 10), 0u);
}

struct Window {
    explicit Window(std::vector<std::string>& log) : log_(log) {}
    ~Window() { log_.push_back("window destroyed"); }
    std::vector<std::string>& log_;
};

TEST_F(DelayTaskTest, DelayDeleteTaskFreesTheObjectWhenItRuns) {
    auto* window = new Window(log_);
    // The task takes a raw pointer and deletes the object when it runs; posting alone deletes
    // nothing, as the empty log below shows.
    scheduler_.Post(std::make_unique<DelayDeleteTask<Window>>(window), 10);
    scheduler_.Post(
        std::make_unique<RecordingTask>("end", log_, [] { platform::PostQuitMessage(0); }), 30);
    EXPECT_TRUE(log_.empty());
    RunLoop();
    EXPECT_EQ(log_, (std::vector<std::string>{"window destroyed", "run end", "free end"}));
}

// Ownership passes only when the task runs. If cancelling deleted the window as well, the reset
// below would delete it a second time.
TEST_F(DelayTaskTest, ACancelledDelayDeleteTaskFreesItselfAndLeavesTheObjectToItsOwner) {
    auto window = std::make_unique<Window>(log_);
    platform::TimerId id =
        scheduler_.Post(std::make_unique<DelayDeleteTask<Window>>(window.get()), 10);
    scheduler_.Cancel(id);
    EXPECT_EQ(scheduler_.PendingCount(), 0u);
    EXPECT_TRUE(log_.empty()); // still the owner's, and still usable
    window.reset();
    EXPECT_EQ(log_, (std::vector<std::string>{"window destroyed"}));
}

// The second Run finds nothing left to delete, so the log holds a single entry.
TEST_F(DelayTaskTest, DelayDeleteTaskRunsOnce) {
    DelayDeleteTask<Window> task(new Window(log_));
    EXPECT_EQ(task.Run(), 0);
    EXPECT_EQ(task.Run(), 0);
    EXPECT_EQ(log_, (std::vector<std::string>{"window destroyed"}));
}

constexpr char kSmallLayout[] = R"(<layer width="120" height="80"><body></body></layer>)";
constexpr std::uint32_t kOpenChild = platform::WM_APP + 5;

// A window whose handler runs a modal child, as the deploy window runs the model catalogue.
class ModalOwner final : public ui::CBkDialogViewImplEx {
public:
    ModalOwner(std::vector<std::string>& log, std::function<void()> runChild)
        : CBkDialogViewImplEx(0), log_(log), runChild_(std::move(runChild)) {
        SetBackend(platform::WindowBackend::Headless);
    }
    ~ModalOwner() override { log_.push_back("owner freed"); }

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam, platform::LParam,
                              platform::LResult&) override {
        if (message != kOpenChild)
            return false;
        // Blocks until the child closes. The next line uses a member, so the owner must still
        // exist when this returns.
        runChild_();
        log_.push_back("owner handler done");
        return true;
    }

private:
    std::vector<std::string>& log_;
    std::function<void()> runChild_;
};

class ModalChild final : public ui::CBkDialogViewImplEx {
public:
    explicit ModalChild(std::function<void()> onShown)
        : CBkDialogViewImplEx(0), onShown_(std::move(onShown)) {
        SetBackend(platform::WindowBackend::Headless);
    }

protected:
    void OnInitDialogEnd() override { onShown_(); }

private:
    std::function<void()> onShown_;
};

// The program frees a window soon (its close, the tray's exit) while that window's handler waits
// in a modal child's loop: the window is freed only once its handler is over.
TEST_F(DelayTaskTest, DelayDeleteWaitsUntilTheWindowsHandlerIsOver) {
    // Still null when the child's lambda is made; both lambdas capture it by reference and read it
    // only once the owner has been created.
    ModalOwner* owner = nullptr;
    ModalChild child([&] {
        log_.push_back("child shown");
        // Due after 1, in the child's loop, while the owner's handler is still waiting in DoModal.
        // The child stays open until 60, so the deletion falls due well before the handler can
        // finish and has to be held back.
        scheduler_.Post(std::make_unique<DelayDeleteTask<ModalOwner>>(owner), 1);
        scheduler_.Post(
            std::make_unique<RecordingTask>("end child", log_, [&] { child.EndDialog(0); }), 60);
    });
    ASSERT_TRUE(child.LoadLayoutXml(kSmallLayout));
    owner = new ModalOwner(log_, [&] {
        child.DoModal(owner->Window());
        log_.push_back("child closed");
    });
    ASSERT_TRUE(owner->LoadLayoutXml(kSmallLayout));
    ASSERT_NE(owner->Create(), 0u);
    // Posted, not sent, so that the handler starts inside RunLoop, where the guard timer is
    // already set.
    platform::PostMessage(owner->Handle(), kOpenChild, 0, 0);
    // At 150 the child has been closed since about 60, which leaves the held-back deletion time to
    // happen before the loop ends. Nothing else in this test frees the owner.
    scheduler_.Post(
        std::make_unique<RecordingTask>("end", log_, [] { platform::PostQuitMessage(0); }), 150);
    RunLoop();
    EXPECT_EQ(log_, (std::vector<std::string>{"child shown", "run end child", "free end child",
                                              "child closed", "owner handler done", "owner freed",
                                              "run end", "free end"}));
    EXPECT_EQ(scheduler_.PendingCount(), 0u);
}

} // namespace
