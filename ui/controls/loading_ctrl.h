#pragma once
// `loadingctrl`: an animated strip of dots. A worker wakes every 30 ms and hands the UI thread a
// task that asks for a repaint; each paint draws the current frame and moves to the next.

#include "ui/paint/image.h"
#include "ui/views/bk_dialog.h"

#include "platform/message_queue.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ui {

// Wakes every `intervalMs` and posts one frame task to the UI thread; never more than one task
// waits in the queue, so a busy UI thread does not pile them up.
class FrameAnimator {
public:
    FrameAnimator(platform::ThreadId uiThread, std::function<void()> onFrame,
                  unsigned intervalMs = 30);
    ~FrameAnimator();
    FrameAnimator(const FrameAnimator&) = delete;
    FrameAnimator& operator=(const FrameAnimator&) = delete;

    // Ends the worker and waits for it. A task already queued then does nothing.
    void Stop();
    bool IsRunning() const { return running_; }

private:
    struct Shared;
    void Work();

    std::shared_ptr<Shared> shared_;
    platform::ThreadId uiThread_;
    unsigned intervalMs_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> running_{false};
    std::thread worker_;
};

class LoadingCtrl : public CBkDialog {
public:
    static constexpr int kStripImage = 101;
    static constexpr int kFrameHeight = 14;

    ~LoadingCtrl() override;
    const char* GetElementName() const override { return "loadingctrl"; }
    void Paint(cairo_t* cr) override;

    // Stops painting and the animator; waits for the worker.
    void Stop();
    bool IsStopped() const { return stopped_; }
    int FrameIndex() const { return frame_; }
    Point FramePosition() const { return framePos_; }
    bool HasAnimator() const { return animator_ != nullptr; }
    // The strip to draw; the PNG pool's image 101 unless a test gives its own.
    void SetStrip(BkImage strip) { strip_ = std::move(strip); }

private:
    BkImage strip_;
    std::unique_ptr<FrameAnimator> animator_;
    Point framePos_;
    int frame_ = 0;
    bool stopped_ = false;
};

} // namespace ui
