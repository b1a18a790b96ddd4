#pragma once
// The deploy window: page 2000 picks the install folder and runs the deployment with its progress
// on the start button's place; page 3000, once everything is in place, starts the chat client,
// opens the model download window and the tutorial.
//
// The window owns the deployment engine and is its listener. Engine reports arrive on worker
// threads; they only touch the speed meter (under its lock) and post the window one of its private
// messages, and every text is made on the UI thread.

#include "engine/speed_meter.h"
#include "engine/stack_installer.h"
#include "ui/controls/remote_image.h"
#include "ui/host/dialog_host.h"
#include "windows/set_popup_dlg.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Whoever keeps the deploy window: it frees the window when the user closes it.
class IDeployDlgOwner {
public:
    // Destroys the deploy window; with `delay` the object is freed a moment later, outside the
    // window's own message handling.
    virtual void DestroyDeployWindow(bool delay) = 0;

protected:
    ~IDeployDlgOwner() = default;
};

class DeployDlg : public ui::CBkDialogViewImplEx, public StackInstallerProgress {
public:
    static constexpr int kLayoutId = 101;

    // Private messages the listener posts to the window.
    static constexpr std::uint32_t WM_DEPLOY_DONE = 0x591;
    static constexpr std::uint32_t WM_DEPLOY_DOWNLOAD_PROGRESS = 0x59A;
    static constexpr std::uint32_t WM_DEPLOY_INSTALL_PROGRESS = 0x59B;
    static constexpr std::uint32_t WM_DEPLOY_MODEL_PROGRESS = 0x59C;

    // Views of the layout.
    enum ViewId : int {
        kPagePrepare = 2000,
        kPageFinished = 3000,
        kFolderButton = 3011,
        kFolderText = 3010,
        kFreeSpaceText = 3012,
        kStartButton = 2006,
        kProgressButton = 2007,
        kProgressText = 2010,
        kDetailText = 2011,
        kFailureText = 2009,
        kStartUsingButton = 3002,
        kMoreModelsButton = 3009,
        kTutorialButton = 3013,
        kSettingsButton = 100,
        kMinimizeButton = 101,
        kCloseButton = 102,
        kServiceButton = 104,
        kServicePopup = 11,
        kServiceQrImage = 20,
        kVersionText = 4000,
    };

    // What the window asks of the desktop; tests put their own in place.
    struct Desktop {
        std::function<std::optional<std::wstring>(const std::wstring& title)> chooseFolder;
        std::function<bool(const std::wstring& url)> openUrl;
        std::function<bool(const std::wstring& title, const std::wstring& body)> notify;
        std::function<bool()> launchChatClient;
        // Some time after a launch: whether the chat client kept the settings we wrote.
        std::function<bool()> recheckChatClientSettings;
    };

    // How long after a launch the chat client's settings are read again.
    static constexpr unsigned kSettingsRecheckMs = 20000;
    // How long a close waits on the UI thread for a cancelled deployment to end.
    static constexpr std::uint32_t kCloseWaitMs = 300;

    // `owner` may be null (the window then destroys itself when closed).
    explicit DeployDlg(IDeployDlgOwner* owner = nullptr);
    // Ends a deployment still running; one still finishing a step ends off the UI thread.
    ~DeployDlg() override;

    void SetDesktop(Desktop desktop) { desktop_ = std::move(desktop); }
    // Where the customer-service picture finds the image loader; set before Show. Without one
    // the card keeps its stand-by picture.
    void SetViewContext(ui::IUiViewContext* context) { viewContext_ = context; }

    // Creates the window when needed, selects the page, centres it on the work area, shows it
    // and brings it forward. False when the window cannot be made.
    bool Show();
    // Everything present: the chat client, the model server and the catalogue's first model.
    bool IsFinished() const;

    StackInstaller& Installer() { return *installer_; }
    SetPopupDlg& SettingsPopup() { return popup_; }

    // StackInstallerProgress (worker threads)
    int OnDownloadProgress(double done, double total) override;
    int OnInstallProgress(int elapsedMs, int estimateMs) override;
    int OnModelProgress(double completed, double total) override;
    int OnModelRetry(int attempt) override;
    int OnFinished(int ok, int code) override;

protected:
    bool ProcessWindowMessage(std::uint32_t message, platform::WParam wParam,
                              platform::LParam lParam, platform::LResult& result) override;

private:
    void OnInitDialog();
    void OnNotify(const ui::BkNotifyRecord& record);
    void OnStart();
    void OnChooseFolder();
    void OnStartUsing();
    void OnMoreModels();
    void Close();

    void ShowFinishedLook();
    void ShowIdleLook();
    void ShowBusyLook();
    void ShowInstallDir(const std::wstring& folder);
    void ShowProgressLines(const std::wstring& progress, const std::wstring& detail);
    void OnTransferProgress(bool model);
    void OnDone(int code);
    // The engine's words for a failure, if it gave any.
    std::wstring FailureReason(int code) const;
    bool IsFrontWindow() const;
    void Post(std::uint32_t message, platform::WParam wParam, platform::LParam lParam);
    void ScheduleDestroy();
    void CancelScheduledDestroy();
    void ScheduleSettingsRecheck();

    IDeployDlgOwner* owner_;
    Desktop desktop_;
    ui::IUiViewContext* viewContext_ = nullptr;
    SpeedMeter meter_;
    SetPopupDlg popup_;
    // Read by the listener on worker threads; 0 while there is no window.
    std::atomic<platform::WindowHandle> handle_{0};
    bool focused_ = false;
    bool closing_ = false;
    platform::TimerId destroyTimer_ = 0;
    platform::TimerId recheckTimer_ = 0;
    // Declared last: destroyed first, so its thread has ended before the rest goes (or has been
    // handed over, without the window as its listener).
    std::unique_ptr<StackInstaller> installer_ = std::make_unique<StackInstaller>();
};
