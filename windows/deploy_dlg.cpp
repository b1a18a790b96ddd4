/*
 * Turns clicks in the deploy window into engine calls, and engine reports into texts. A click
 * reaches OnStart, which hands this object to the engine as its listener; the callbacks then post
 * messages that ProcessWindowMessage routes to the methods that set looks and texts. handle_ gates
 * that path: while it is zero, reports are dropped. The page shown after a run rests on
 * IsFinished, which looks at what is installed, and not on the run's result code. Both delayed
 * tasks capture this object, so their timers must be cancelled before it is freed.
 */
#include "windows/deploy_dlg.h"

#include "cloud/install_identity.h"
#include "cloud/usage_report.h"
#include "engine/client_config.h"
#include "engine/disk_space.h"
#include "engine/install_layout.h"
#include "engine/settings.h"
#include "platform/desktop_notification.h"
#include "platform/files.h"
#include "platform/url_opener.h"
#include "runtime/delay_task.h"
#include "runtime/log.h"
#include "support/worker_reaper.h"
#include "ui/controls/image_wnd.h"
#include "ui/paint/image.h"
#include "ui/resources/string_table.h"
#include "ui/views/bk_window.h"
#include "windows/download_model_dlg.h"
#include "windows/window_texts.h"

namespace {

constexpr int kProductTitleString = 10;
constexpr wchar_t kTutorialPath[] = L"/client/pelor/tutorial/help.html";
constexpr wchar_t kQrLocalFile[] = L"c_qr.png";
constexpr wchar_t kQrRemotePath[] = L"/client/pelor/kf/customer_qr_0.png";
constexpr char kServicePopupPos[] = "553,41,727,221";

// A view missing from the layout counts as hidden, so callers need no null test of their own.
bool IsShown(const ui::CBkWindow* view) {
    return view && (view->GetState() & ui::view_state::kHidden) == 0;
}

} // namespace

DeployDlg::DeployDlg(IDeployDlgOwner* owner) : CBkDialogViewImplEx(kLayoutId), owner_(owner) {
    SetClassName(L"PelorinDeploy");
    // These defaults reach the real desktop. SetDesktop replaces the whole set at once, so a hook
    // left out there is empty and its action is skipped.
    desktop_.chooseFolder = [](const std::wstring& title) {
        return platform::ChooseFolder(title, 0);
    };
    desktop_.openUrl = [](const std::wstring& url) { return platform::OpenUrl(url); };
    desktop_.notify = [](const std::wstring& title, const std::wstring& body) {
        return platform::ShowDesktopNotification(title, body);
    };
    desktop_.launchChatClient = [] { return LaunchChatClient(); };
    desktop_.recheckChatClientSettings = [] { return RecheckChatboxSettings(); };
}

DeployDlg::~DeployDlg() {
    // The engine must stop reporting before the window and the meter go; a deployment thread
    // still finishing a step after a short wait ends on its own, reporting to no one.
    installer_->Cancel(kCloseWaitMs);
    // Both delayed tasks hold a bare pointer to this object and would run on freed memory if left
    // pending.
    CancelScheduledDestroy();
    if (recheckTimer_ != 0)
        DelayTaskScheduler::Instance().Cancel(recheckTimer_);
    // Zeroed before the window is destroyed, so a report that reads it from here on posts nothing.
    handle_ = 0;
    popup_.DestroyWindow();
    DestroyWindow();
    // A run that outlasted the wait above is moved to the reaper. That leaves installer_ empty, so
    // destroying the members has no engine left to end.
    if (installer_->IsRunning())
        cf::thread::WorkerReaper::Instance().Adopt(std::move(installer_));
}

bool DeployDlg::IsFinished() const {
    // Asked afresh on each call and not remembered: if one of the three parts disappears later,
    // the next check sees it.
    return IsChatboxInstalled() && IsOllamaInstalled() && installer_->IsFirstModelPresent();
}

bool DeployDlg::Show() {
    // Covers the first use as well as a window destroyed since, for instance by the delayed
    // destroy after a close without an owner.
    if (!Window() || Handle() == 0) {
        if (Create() == 0)
            return false;
    }
    // A window reopened within the short delay after its close must survive, so the pending
    // destroy is dropped.
    CancelScheduledDestroy();
    handle_ = Handle();
    // Close does nothing while closing_ is set, so a reused window could not be closed again
    // without this.
    closing_ = false;
    // A deployment still running gets the idle look here too; its next progress message brings the
    // busy look back through ShowBusyLook.
    if (IsFinished())
        ShowFinishedLook();
    else
        ShowIdleLook();
    platform::NativeWindow& window = *Window();
    const platform::Rect r = window.GetRect();
    // The result is the top-left corner; adding the old size back moves the window without
    // resizing it. For 800 by 600 and a corner of (560, 220) the rectangle ends at (1360, 820).
    const platform::Point at = CentredOnWorkArea(window.Monitor().workArea, r.Width(), r.Height());
    window.SetRect({at.x, at.y, at.x + r.Width(), at.y + r.Height()});
    window.Show(true);
    if (window.IsMinimized()) {
        window.Restore();
    } else if (window.IsVisible()) {
        // Going topmost and straight back lifts the window above the others without pinning it
        // there.
        window.SetTopmost(true);
        window.SetTopmost(false);
        window.BringToFront();
    }
    return true;
}

// ---- listener (worker threads) ------------------------------------------------------------------

void DeployDlg::Post(std::uint32_t message, platform::WParam wParam, platform::LParam lParam) {
    // Read once into a local, because the UI thread may zero handle_ between the test and the
    // post.
    const platform::WindowHandle window = handle_;
    if (window != 0)
        platform::PostMessage(window, message, wParam, lParam);
}

int DeployDlg::OnDownloadProgress(double done, double total) {
    // The figures travel through meter_ and the message carries none, so the UI thread shows the
    // newest reading even when several messages have piled up.
    meter_.Update(done, total);
    Post(WM_DEPLOY_DOWNLOAD_PROGRESS, 0, 0);
    return 0;
}

int DeployDlg::OnInstallProgress(int elapsedMs, int estimateMs) {
    // Two ints fit into the message itself, so this report bypasses the meter: 1500 ms of an
    // estimated 60000 arrives as wParam 1500 and lParam 60000.
    Post(WM_DEPLOY_INSTALL_PROGRESS, static_cast<platform::WParam>(elapsedMs), estimateMs);
    return 0;
}

int DeployDlg::OnModelProgress(double completed, double total) {
    meter_.Update(completed, total);
    Post(WM_DEPLOY_MODEL_PROGRESS, 0, 0);
    return 0;
}

int DeployDlg::OnModelRetry(int) {
    // Drops the figures of the earlier attempt so the new one is not measured against them.
    // Nothing is posted; the text changes with the next progress report.
    meter_.Reset();
    return 0;
}

int DeployDlg::OnFinished(int ok, int code) {
    // The handler passes on just the code from lParam: OnDone takes success from IsFinished and
    // uses the code for the failure text and the log.
    Post(WM_DEPLOY_DONE, ok != 0 ? 1 : 0, code);
    return 0;
}

// ---- messages (UI thread) -----------------------------------------------------------------------

bool DeployDlg::ProcessWindowMessage(std::uint32_t message, platform::WParam wParam,
                                     platform::LParam lParam, platform::LResult& result) {
    result = 0;
    // Handled ahead of the switch so that a close request goes through Close, which may refuse it,
    // and not to the default handling.
    if (IsUserCloseRequest(message, wParam)) {
        Close();
        return true;
    }
    switch (message) {
    case ui::kWmInitDialog:
        handle_ = Handle();
        OnInitDialog();
        return true;
    case platform::WM_NOTIFY:
        if (const auto* record = reinterpret_cast<const ui::BkNotifyRecord*>(lParam))
            OnNotify(*record);
        return true;
    case WM_DEPLOY_DOWNLOAD_PROGRESS:
        OnTransferProgress(false);
        return true;
    case WM_DEPLOY_MODEL_PROGRESS:
        OnTransferProgress(true);
        return true;
    case WM_DEPLOY_INSTALL_PROGRESS: {
        ShowBusyLook();
        const ProgressLines lines =
            InstallProgressLines(static_cast<int>(wParam), static_cast<int>(lParam));
        ShowProgressLines(lines.progress, lines.detail);
        return true;
    }
    case WM_DEPLOY_DONE:
        OnDone(static_cast<int>(lParam));
        return true;
    case platform::WM_SETFOCUS:
        // Noted for IsFrontWindow. Returning false leaves the focus message to its usual handling
        // as well.
        focused_ = true;
        return false;
    case platform::WM_KILLFOCUS:
        focused_ = false;
        return false;
    case platform::WM_DESTROY:
        // Shuts the posting path on whichever route the window is destroyed.
        handle_ = 0;
        return false;
    default:
        return false;
    }
}

void DeployDlg::OnInitDialog() {
    SetViewText(kVersionText, VersionText(ReadDisplayVersion()));
    // The customer-service picture comes from the resource server; the shipped one stands in
    // until it arrives, and stays when it does not.
    if (auto* qr = dynamic_cast<ui::KBkImageDlg*>(GetViewById(kServiceQrImage))) {
        qr->SetViewContext(viewContext_);
        qr->SetLocalImage(GetProgramDataPath(kQrLocalFile));
        qr->SetImageUrl(settings::ResourceServer() + kQrRemotePath);
    }
    ShowInstallDir(GetInstallDir());
    ReportMainPageEvent(kMainPageDeployShown, 0);
}

void DeployDlg::OnNotify(const ui::BkNotifyRecord& record) {
    using namespace ui::notify_code;
    // Moving over the service button places and shows its card, leaving hides it. Mouse moves over
    // other views also end here and do not reach the click switch.
    if (record.code == kMouseMove || record.code == kMouseLeave) {
        if (record.itemId == kServiceButton) {
            if (record.code == kMouseMove)
                SetViewAttribute(kServicePopup, "pos", kServicePopupPos);
            ShowView(kServicePopup, record.code == kMouseMove);
        }
        return;
    }
    if (record.code != kClick)
        return;
    switch (record.itemId) {
    case kStartButton:
        OnStart();
        break;
    case kFolderButton:
        OnChooseFolder();
        break;
    case kStartUsingButton:
        OnStartUsing();
        break;
    case kMoreModelsButton:
        OnMoreModels();
        break;
    case kTutorialButton:
        if (desktop_.openUrl)
            desktop_.openUrl(settings::ResourceServer() + kTutorialPath);
        break;
    case kSettingsButton:
        if (Window())
            popup_.ShowBeside(*Window());
        break;
    case kMinimizeButton:
        if (Window())
            Window()->Minimize();
        break;
    case kCloseButton:
        Close();
        break;
    default:
        break;
    }
}

void DeployDlg::OnStart() {
    // A second click during a run, or one when everything is already present, must not start the
    // engine again.
    if (installer_->IsRunning() || IsFinished())
        return;
    // The text of an earlier failure would otherwise stand beside the new progress.
    ShowView(kFailureText, false);
    ShowBusyLook();
    if (KLog::IsEnabled())
        KLogLine() << L"DeployDlg: deployment started into " << GetInstallDir();
    if (!installer_->Start(this)) {
        // Nothing will report: an empty catalogue, or a run still ending. Say so rather than
        // leaving the busy look up for good.
        OnDone(0);
    }
}

void DeployDlg::OnChooseFolder() {
    // The folder stays fixed once either program is present or a run is under way.
    if (IsChatboxInstalled() || IsOllamaInstalled() || installer_->IsRunning())
        return;
    if (!desktop_.chooseFolder)
        return;
    const std::optional<std::wstring> picked = desktop_.chooseFolder(L"请选择目标文件夹");
    // No choice and an empty path are treated alike: the folder shown and saved before is kept.
    if (!picked || picked->empty())
        return;
    // The folder derived from the choice is what gets shown and saved, so the two agree.
    const std::wstring folder = InstallDirFromPickedFolder(*picked);
    ShowInstallDir(folder);
    SaveInstallDir(folder);
}

void DeployDlg::OnStartUsing() {
    // Checked again at the click, since parts may have gone after the page was shown; in that case
    // the window falls back to the prepare page.
    if (IsFinished()) {
        if (desktop_.launchChatClient && desktop_.launchChatClient())
            ScheduleSettingsRecheck();
        return;
    }
    ShowIdleLook();
}

void DeployDlg::OnMoreModels() {
    // The dialog lives on the stack for the length of DoModal; its destructor then deals with a
    // worker that is still running.
    DownloadModelDlg models;
    models.DoModal(Window());
}

// ---- looks and texts
// ------------------------------------------------------------------------------

void DeployDlg::ShowFinishedLook() {
    ShowView(kPagePrepare, false);
    ShowView(kPageFinished, true);
}

void DeployDlg::ShowIdleLook() {
    ShowView(kPagePrepare, true);
    ShowView(kPageFinished, false);
    // Views already in the right state are left alone. The detail line is hidden together with the
    // progress button.
    if (!IsShown(GetViewById(kStartButton)))
        ShowView(kStartButton, true);
    if (IsShown(GetViewById(kProgressButton))) {
        ShowView(kProgressButton, false);
        ShowView(kDetailText, false);
    }
}

// Runs on every progress message, so it must bear repeating: the placeholder text is set just on
// the change from hidden to shown and does not overwrite real figures later.
void DeployDlg::ShowBusyLook() {
    if (IsShown(GetViewById(kStartButton)))
        ShowView(kStartButton, false);
    if (!IsShown(GetViewById(kProgressButton))) {
        ShowView(kProgressButton, true);
        SetViewText(kProgressText, L"正在下载中...");
    }
}

void DeployDlg::ShowInstallDir(const std::wstring& folder) {
    // When the free space cannot be read, the previous figure stays while the folder text still
    // changes.
    if (const std::optional<std::uint64_t> free = FreeSpaceAt(folder))
        SetViewText(kFreeSpaceText, FreeSpaceText(*free));
    SetViewText(kFolderText, folder);
}

void DeployDlg::ShowProgressLines(const std::wstring& progress, const std::wstring& detail) {
    SetViewText(kProgressText, progress);
    SetViewText(kDetailText, detail);
    if (!IsShown(GetViewById(kDetailText)))
        ShowView(kDetailText, true);
}

void DeployDlg::OnTransferProgress(bool model) {
    ShowBusyLook();
    const ProgressLines lines = TransferProgressLines(
        model ? TransferKind::Model : TransferKind::Installers, meter_.Read());
    ShowProgressLines(lines.progress, lines.detail);
}

// Picks the most specific reason. A busy result has its own text; a failed download or pull is put
// down to a disk shortage if the engine recorded one; the rest falls through to the recorded
// problem.
std::wstring DeployDlg::FailureReason(int code) const {
    if (code == kDeployFailedBusy)
        return installer_->BusyReason();
    if (code == kDeployFailedDownload || code == kDeployFailedPull) {
        if (const std::optional<DiskShortage> shortage = installer_->SpaceShortage())
            return DiskShortageText(*shortage);
    }
    return DeployProblemText(installer_->Failure().problem);
}

void DeployDlg::OnDone(int code) {
    // Taken once, so that the page, the log and the notification agree even if the disk changes
    // meanwhile.
    const bool finished = IsFinished();
    const std::wstring failure =
        finished ? std::wstring() : DeployFailureText(code, FailureReason(code));
    if (KLog::IsEnabled())
        KLogLine() << L"DeployDlg::OnDone code " << code << L": "
                   << (finished ? std::wstring(L"finished") : failure);
    if (finished) {
        ShowFinishedLook();
    } else {
        // Puts the start button back in place of the progress, so the person can try again.
        ShowView(kStartButton, true);
        ShowView(kProgressButton, false);
        ShowView(kDetailText, false);
        SetViewText(kFailureText, failure);
        ShowView(kFailureText, true);
    }
    // Someone who looked away learns of the end from the desktop.
    if (!IsFrontWindow() && desktop_.notify) {
        const std::wstring title = ui::BkString::Instance().Lookup(kProductTitleString);
        desktop_.notify(title.empty() ? std::wstring(L"Pelorin") : title,
                        finished ? std::wstring(L"部署完成，点击开始使用") : failure);
    }
}

// Visible and not minimized is not enough: a window covered by another one still is both, so focus
// is required too.
bool DeployDlg::IsFrontWindow() const {
    const platform::NativeWindow* window = Window();
    return window && window->IsVisible() && !window->IsMinimized() && focused_;
}

void DeployDlg::Close() {
    // A close is refused during the install step, and a repeated one is ignored. A download or
    // model pull, by contrast, is cancelled below with a bounded wait.
    if (closing_ || installer_->IsInstalling())
        return;
    if (installer_->IsRunning())
        installer_->Cancel(kCloseWaitMs);
    closing_ = true;
    popup_.HidePopup();
    if (owner_) {
        // The owner may free this object, so no member is touched after the call.
        owner_->DestroyDeployWindow(true);
        return;
    }
    // Without an owner the window goes a moment later, outside its own message handling; the
    // object stays with whoever made it.
    if (Window())
        Window()->Hide();
    ScheduleDestroy();
}

namespace {

// Lets a lambda be posted to the scheduler, which takes ownership of the task and with it the
// captured state.
class CallbackTask final : public IDelayTask {
public:
    explicit CallbackTask(std::function<void()> run) : run_(std::move(run)) {}
    int Run() override {
        run_();
        return 0;
    }

private:
    std::function<void()> run_;
};

} // namespace

void DeployDlg::ScheduleDestroy() {
    // Replaces a pending destroy, so at most one is outstanding.
    CancelScheduledDestroy();
    destroyTimer_ = DelayTaskScheduler::Instance().Post(std::make_unique<CallbackTask>([this] {
                                                            // Cleared first, because this timer has fired and a
                                                            // later cancel must not use its spent id.
                                                            destroyTimer_ = 0;
                                                            handle_ = 0;
                                                            DestroyWindow();
                                                        }),
                                                        10);
}

void DeployDlg::ScheduleSettingsRecheck() {
    // A chat client that rewrites its settings file in a newer form at its first start could
    // drop what we wrote; read it again once it had time to, and say so in the log.
    if (recheckTimer_ != 0 || !desktop_.recheckChatClientSettings)
        return;
    // While one check is pending another launch adds none and does not delay it: with launches at
    // 0 s and 5 s, the settings are read once, at about 20 s.
    recheckTimer_ = DelayTaskScheduler::Instance().Post(std::make_unique<CallbackTask>([this] {
                                                            recheckTimer_ = 0;
                                                            desktop_.recheckChatClientSettings();
                                                        }),
                                                        kSettingsRecheckMs);
}

void DeployDlg::CancelScheduledDestroy() {
    if (destroyTimer_ != 0)
        DelayTaskScheduler::Instance().Cancel(destroyTimer_);
    destroyTimer_ = 0;
}
