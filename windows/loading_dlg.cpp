/*
 * Keeps a start window on screen for a minimum time, then posts one message to the window it was
 * given. The init message records the handle and starts the worker, which waits on a condition
 * variable before it reports and posts. CloseAndJoin, run from the destructor too, ends that wait
 * through closing_, so a close during the wait lets the worker leave with neither report nor
 * message.
 */
#include "windows/loading_dlg.h"

#include "cloud/usage_report.h"
#include "ui/controls/loading_ctrl.h"
#include "windows/window_texts.h"

#include <chrono>

LoadingDlg::LoadingDlg(platform::WindowHandle notifyWindow, int launchSource)
    : CBkDialogViewImplEx(kLayoutId), notifyWindow_(notifyWindow), launchSource_(launchSource) {
    SetClassName(L"PelorinLoading");
}

LoadingDlg::~LoadingDlg() {
    CloseAndJoin();
}

bool LoadingDlg::Show() {
    if (!Window() && Create() == 0)
        return false;
    platform::NativeWindow& window = *Window();
    const platform::Rect r = window.GetRect();
    const platform::Point at = CentredOnWorkArea(window.Monitor().workArea, r.Width(), r.Height());
    window.SetRect({at.x, at.y, at.x + r.Width(), at.y + r.Height()});
    window.Show(true);
    return true;
}

void LoadingDlg::CloseAndJoin() {
    if (auto* animation = dynamic_cast<ui::LoadingCtrl*>(GetViewById(kAnimation)))
        animation->Stop();
    {
        // Set under the worker's own lock: otherwise the change could fall between its test of
        // closing_ and its sleep, and the wake-up would be lost.
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    wake_.notify_all();
    handle_ = 0;
    DestroyWindow();
    worker_.Wait(cf::thread::SimpleThread::kWaitForever);
}

bool LoadingDlg::ProcessWindowMessage(std::uint32_t message, platform::WParam, platform::LParam,
                                      platform::LResult& result) {
    result = 0;
    switch (message) {
    case ui::kWmInitDialog:
        handle_ = Handle();
        StartWorker();
        return true;
    case platform::WM_CLOSE:
        // The window has no close of its own: it ends when the application closes it.
        return true;
    case platform::WM_DESTROY:
        handle_ = 0;
        return false;
    default:
        return false;
    }
}

void LoadingDlg::StartWorker() {
    // An earlier run must end before closing_ is cleared, or it could miss its stop and sleep on.
    worker_.Wait(cf::thread::SimpleThread::kWaitForever);
    {
        std::lock_guard guard(lock_);
        closing_ = false;
    }
    worker_.Start(this, nullptr);
}

bool LoadingDlg::Pause(std::uint32_t ms) {
    std::unique_lock lock(lock_);
    // wait_for returns the predicate's last value, hence the negation: closing_ already set gives
    // false at once, and a spurious wake-up just waits on.
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closing_; });
}

void LoadingDlg::Run(void*) {
    const platform::WindowHandle window = handle_;
    if (window == 0 || !platform::IsTarget(window))
        return;
    // The window stays up at least this long even when the start had nothing to do.
    if (!Pause(kMinimumShowMs))
        return;
    ReportMainPageEvent(kMainPageLoadingDone, 0);
    platform::PostMessage(notifyWindow_, WM_LOADING_DONE,
                          static_cast<platform::WParam>(launchSource_), 0);
}
