#pragma once
// The loading window, shown at every start: its worker keeps it up for at least 1.5 seconds,
// reports the start, and then tells the application window, which closes it and shows the deploy
// window.

#include "platform/message_queue.h"
#include "support/simple_thread.h"
#include "ui/host/dialog_host.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class LoadingDlg : public ui::CBkDialogViewImplEx, private cf::thread::ISimpleThreatCallback {
public:
    static constexpr int kLayoutId = 102;
    static constexpr int kAnimation = 1000;
    // Posted to the application window: wParam the launch source.
    static constexpr std::uint32_t WM_LOADING_DONE = 0x468;
    static constexpr std::uint32_t kMinimumShowMs = 1500;

    // `notifyWindow` receives WM_LOADING_DONE; `launchSource` travels back with it.
    LoadingDlg(platform::WindowHandle notifyWindow, int launchSource);
    ~LoadingDlg() override;

    // Creates the window (its worker starts with it), centres it on the work area and shows it.
    bool Show();
    // Stops the animation, destroys the window and joins the worker.
    void CloseAndJoin();

    int LaunchSource() const { return launchSource_; }
    bool WorkerRunning() const { return worker_.IsRunning(); }

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam wParam,
                              platform::LParam lParam, platform::LResult& result) override;

private:
    void Run(void* parameter) override;
    void StartWorker();
    // Sleeps up to `ms`; false when cut short because the window is closing.
    bool Pause(std::uint32_t ms);

    platform::WindowHandle notifyWindow_;
    int launchSource_;
    std::atomic<platform::WindowHandle> handle_{0};
    std::mutex lock_;
    std::condition_variable wake_;
    bool closing_ = false;
    cf::thread::SimpleThread worker_;
};
