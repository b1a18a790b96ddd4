/*
 * Runs a timer thread that prompts the UI thread to repaint, and draws one frame of a vertical
 * strip per paint. The worker never touches the view: it posts a self-deleting task, and that task
 * calls the frame callback on the UI thread. What both threads need sits in a shared block that
 * queued tasks keep alive after the animator is gone. The first paint that has a strip creates the
 * animator, and Stop is final for the control.
 */
#include "ui/controls/loading_ctrl.h"

#include "platform/run_task.h"
#include "ui/paint/png_pool.h"

namespace ui {

// What the animator and its queued tasks share: the frame callback, cleared when the animator
// stops, so a task that runs after that does nothing.
struct FrameAnimator::Shared {
    std::mutex lock;
    std::function<void()> onFrame;
    std::atomic<bool> taskQueued{false};
};

namespace {

class FrameTask final : public IRunTask {
public:
    explicit FrameTask(std::shared_ptr<void> shared, std::function<void()> run)
        : shared_(std::move(shared)), run_(std::move(run)) {}
    void Run() override {
        run_();
        // Run frees the task, so it must come from new and must not be touched after Run returns.
        delete this;
    }

private:
    std::shared_ptr<void> shared_;
    std::function<void()> run_;
};

} // namespace

FrameAnimator::FrameAnimator(platform::ThreadId uiThread, std::function<void()> onFrame,
                             unsigned intervalMs)
    : shared_(std::make_shared<Shared>()), uiThread_(uiThread), intervalMs_(intervalMs) {
    shared_->onFrame = std::move(onFrame);
    running_ = true;
    worker_ = std::thread([this] { Work(); });
}

FrameAnimator::~FrameAnimator() {
    Stop();
}

void FrameAnimator::Stop() {
    {
        std::lock_guard guard(lock_);
        // Set under the mutex the worker waits with, so the wake-up cannot fall between its check
        // and its sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    running_ = false;
    std::lock_guard guard(shared_->lock);
    shared_->onFrame = nullptr;
}

void FrameAnimator::Work() {
    std::unique_lock guard(lock_);
    while (
        !wake_.wait_for(guard, std::chrono::milliseconds(intervalMs_), [this] { return stop_; })) {
        if (shared_->taskQueued.exchange(true))
            continue; // the previous frame has not been drawn yet
        std::shared_ptr<Shared> shared = shared_;
        auto* task = new FrameTask(shared, [shared] {
            // Cleared before the callback runs, so a tick during a slow frame can already queue
            // the next one.
            shared->taskQueued = false;
            std::function<void()> onFrame;
            {
                std::lock_guard g(shared->lock);
                // Copied out so the mutex is free during the call; a callback that ends in Stop
                // would otherwise lock it twice.
                onFrame = shared->onFrame;
            }
            if (onFrame)
                onFrame();
        });
        if (!platform::PostThreadMessage(
                uiThread_, WM_RUN_TASK,
                reinterpret_cast<platform::WParam>(static_cast<IRunTask*>(task)), 0)) {
            shared_->taskQueued = false;
            delete task; // no UI queue: nothing to repaint for
        }
    }
}

LoadingCtrl::~LoadingCtrl() {
    Stop();
}

void LoadingCtrl::Stop() {
    stopped_ = true;
    if (animator_)
        animator_->Stop();
}

void LoadingCtrl::Paint(cairo_t* cr) {
    if (stopped_)
        return;
    if (!animator_) {
        if (!strip_)
            strip_ = BkPngPool::Instance().GetImage(kStripImage);
        if (!strip_)
            return;
        const Size size = ImageSize(strip_);
        framePos_ = {rect_.left + (rect_.Width() - size.width) / 2, rect_.top + Scale(88)};
        animator_ =
            std::make_unique<FrameAnimator>(platform::CurrentThreadId(), [this] { Invalidate(); });
    }
    const Size size = ImageSize(strip_);
    // A strip 56 pixels high gives 4 frames; a remainder shorter than 14 pixels is not drawn.
    const int frames = size.height / kFrameHeight;
    if (frames <= 0)
        return;
    frame_ %= frames;
    DrawImageRect(cr, strip_.get(),
                  {0, frame_ * kFrameHeight, size.width, (frame_ + 1) * kFrameHeight},
                  Rect::FromOriginSize(framePos_, {size.width, kFrameHeight}));
    if (animator_->IsRunning())
        frame_ = (frame_ + 1) % frames;
}

} // namespace ui
