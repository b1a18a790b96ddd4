#pragma once
// The application object: process start and stop, the hidden application window that every
// window and worker reports to, the tray icon, the command line of this and of later starts, and
// the loading and deploy windows it shows.

#include "runtime/msg_thread_func.h"
#include "runtime/timer_mgr.h"
#include "app/tray_menu.h"
#include "cloud/image_loader.h"
#include "platform/dynamic_library.h"
#include "platform/message_queue.h"
#include "platform/single_instance.h"
#include "platform/tray_icon.h"
#include "support/simple_thread.h"
#include "windows/deploy_dlg.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class LoadingDlg;

inline constexpr wchar_t kSingleInstanceName[] = L"Pelorin_{A15DC42C-12E7-4ac2-82B2-4A6B36E8E459}";
inline constexpr wchar_t kAppWindowClassName[] = L"Pelorin_{D560550F-564F-4e56-B5E3-D29257C7D3AB}";
inline constexpr std::uint32_t WM_TRAY_CALLBACK = 0x52C;
inline constexpr std::uint32_t WM_LOADING_DONE = 0x468;

// What a command line asks for: the launch source ("from"), the open mode ("open"), and whether
// that means a new loading pass (open mode 2) rather than bringing the windows forward.
struct CmdLineDecision {
    int launchSource = 0;
    int openMode = 0;
    bool showLoading = false;
};
CmdLineDecision DecideCmdLine(const std::wstring& commandLine);

// The program's own command line as one text, arguments quoted where they hold spaces, so a
// second start forwards what a first start parses.
std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments);

class KApp : public cf::thread::ISimpleThreatCallback,
             public platform::IMessageTarget,
             public IDeployDlgOwner,
             public ITrayMenuOwner,
             public ui::IImageLoader::IUiThreadDetector,
             public ui::IUiViewContext {
public:
    KApp();
    ~KApp() override;
    KApp(const KApp&) = delete;
    KApp& operator=(const KApp&) = delete;

    // The whole process after the command line was taken: returns the exit code, 0 on every path.
    int Main(const std::wstring& commandLine);

    // False for a second instance, after it forwarded its command line to the first.
    bool PreInit(const std::wstring& commandLine);
    // Runs the application until the message loop ends and tears the windows down; returns 1.
    int Init();
    // Stops the process-wide workers once Init has returned.
    void Uninit();

    // Parses a command line (this start's or a forwarded one) and acts on it; returns 1.
    int ParseCmdLine(const std::wstring& commandLine);
    void ShowLoading(int launchSource);
    // A repeated start or a left click on the tray icon: nothing while loading; else the deploy
    // window forward; else a new loading pass.
    void BringForward() override;
    void OnLoadingDone();
    void DestroyDeployWindow(bool delay) override;
    // Whether a tray shows the program's icon, so the program can be found again from there.
    bool TrayIconShown() const;

    // The hidden application window (0 before Init); readable from any thread.
    platform::WindowHandle MessageWindow() const { return window_.load(); }
    int LaunchSource() const { return launchSource_; }
    int OpenMode() const { return openMode_; }
    bool HasLoadingWindow() const { return loading_ != nullptr; }
    DeployDlg* DeployWindow() const { return deploy_; }

    // The image loader's pictures reach the UI thread as cross-thread calls (any thread).
    void PostToUiThread(std::uint32_t key) override;
    // The loader while the application runs, else null.
    ui::IImageLoader* GetImageLoader() override { return imageLoader_.get(); }

    // platform::IMessageTarget
    bool HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam lParam,
                       platform::LResult& result) override;

private:
    // Application worker: makes sure the companion service runs.
    void Run(void* parameter) override;

    void LoadCrashReporter();
    void StartScaling();
    void SendMsgCrossOtherProcessTimeOut(const std::wstring& commandLine);
    void AddTrayIcon();
    void RemoveTrayIcon();
    void ShowTrayMenuSoon();
    void ShowTrayMenu();
    void OnCopyData(const platform::CopyData* data, platform::LResult& result);
    void Teardown();
    void DeliverImage(std::uintptr_t key);

    std::atomic<platform::WindowHandle> window_{0};
    std::wstring commandLine_;
    int launchSource_ = 0;
    int openMode_ = 0;
    LoadingDlg* loading_ = nullptr;
    DeployDlg* deploy_ = nullptr;
    std::unique_ptr<platform::TrayIcon> tray_;
    KTrayMenu trayMenu_{this};
    bool menuAvailable_ = false;
    platform::TimerId trayMenuTimer_ = 0;
    std::uint32_t taskbarCreated_ = 0;
    platform::InstanceLock instanceLock_;
    platform::InstanceListener instanceListener_;
    std::optional<platform::DynamicLibrary> crashReporter_;
    bool switchStarted_ = false;
    KTimerMgr<KApp> timers_{this};
    KMsgThreadFunc<KApp> crossThreadCalls_;
    std::unique_ptr<KImageLoader> imageLoader_;
    cf::thread::SimpleThread worker_;
};
