#include "app/k_app.h"

#include "app/cmd_line_parser.h"
#include "cloud/install_identity.h"
#include "cloud/switch_wrap.h"
#include "cloud/usage_report.h"
#include "engine/install_layout.h"
#include "engine/settings.h"
#include "platform/bundled_resources.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/native_window.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/termination_signal.h"
#include "runtime/delay_task.h"
#include "runtime/log.h"
#include "runtime/message_loop.h"
#include "support/worker_reaper.h"
#include "ui/dpi/dpi_start.h"
#include "ui/paint/shared_tables.h"
#include "ui/resources/string_table.h"
#include "windows/loading_dlg.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

namespace {

constexpr platform::WParam kTrayIconId = 1;
constexpr int kProductTitleString = 10;
constexpr std::size_t kMaxTipChars = 127;
constexpr std::size_t kMaxCrashIdChars = 99;
constexpr wchar_t kCrashIdKey[] = L"CLSID\\{C546A127-E1AA-4c8d-A5E2-0445D3C51623}\\Implemented "
                                  L"Categories\\{635EA865-001C-462c-A7AE-8EED850706F8}";
constexpr char kCrashMonitorExport[] = "VrkOpenDumpMonitorEx2";
constexpr wchar_t kCompanionService[] = L"TarnelService.service";
constexpr int kServiceCallLimitMs = 2000;
constexpr wchar_t kTrayIconResource[] = L"129.png";
constexpr unsigned kTrayMenuDelayMs = 200;

// The number a text starts with, as the C runtime's wide atoi reads it: leading blanks, a sign,
// digits; 0 when there are none; out-of-range values stop at the ends of int.
int WideToInt(const std::wstring& text) {
    const wchar_t* p = text.c_str();
    while (*p == L' ' || *p == L'\t')
        ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-')
        negative = *p++ == L'-';
    long long value = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        value = value * 10 + (*p - L'0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            break;
    }
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::optional<std::string> TrayIconPng() {
    if (auto bytes = platform::LookupBundledResource("/pelorin/res/129.png"))
        return bytes;
    return platform::ReadWholeFile(GetProgramDataPath(kTrayIconResource), 1024 * 1024);
}

// Runs systemctl for the user's session with a limit; the exit code, or nothing.
std::optional<int> RunSystemctl(const std::vector<std::wstring>& arguments) {
    const std::optional<std::wstring> override = platform::GetProcessVariable(L"PELORIN_SYSTEMCTL");
    if (override && override->empty())
        return std::nullopt;
    std::vector<std::wstring> argv{override ? *override : std::wstring(L"systemctl"), L"--user"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::optional<platform::Process> process = platform::StartProcess(argv);
    if (!process)
        return std::nullopt;
    std::optional<int> code = process->Wait(kServiceCallLimitMs);
    if (!code)
        process->Kill();
    return code;
}

} // namespace

CmdLineDecision DecideCmdLine(const std::wstring& commandLine) {
    CCmdLineParser parser(false);
    parser.Parse(commandLine);
    CmdLineDecision decision;
    std::wstring value;
    if (parser.GetVal(L"from", value))
        decision.launchSource = WideToInt(value);
    value.clear();
    if (parser.GetVal(L"open", value))
        decision.openMode = WideToInt(value);
    decision.showLoading = decision.openMode == 2;
    return decision;
}

std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments) {
    std::wstring line;
    for (const std::wstring& argument : arguments) {
        if (!line.empty())
            line += L' ';
        const bool quote = argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos;
        if (quote)
            line += L'"' + argument + L'"';
        else
            line += argument;
    }
    return line;
}

KApp::KApp() = default;

KApp::~KApp() {
    Teardown();
    worker_.Wait(cf::thread::SimpleThread::kWaitForever);
    timers_.KillAll();
}

// ---- start
// ---------------------------------------------------------------------------------------

namespace {

bool HeadlessRequested() {
    const char* headless = std::getenv("PELORIN_HEADLESS");
    return headless != nullptr && std::strcmp(headless, "1") == 0;
}

} // namespace

int KApp::Main(const std::wstring& commandLine) {
    LoadCrashReporter();
    if (PreInit(commandLine)) {
        Init();
        Uninit();
    }
    return 0;
}

void KApp::LoadCrashReporter() {
    crashReporter_ = platform::DynamicLibrary::Open(
        platform::PrivateLibraryPath(platform::SharedLibraryFileName(L"dump")));
    if (!crashReporter_)
        return;
    using OpenMonitor = int (*)(int, const wchar_t*, int, int);
    const auto open = crashReporter_->Find<OpenMonitor>(kCrashMonitorExport);
    if (!open) {
        crashReporter_.reset();
        return;
    }
    std::wstring productId = settings::CrashProductId();
    if (const auto value = platform::RegRead(platform::RegRoot::ClassesRoot, kCrashIdKey, L"uuid");
        value && value->type != platform::RegType::Dword)
        productId = value->text.substr(0, kMaxCrashIdChars);
    open(1, productId.c_str(), 0x12000, 300);
    crashReporter_->KeepLoaded();
}

void KApp::StartScaling() {
    // Windows must fit the smallest monitor they may be shown on, so every monitor counts. The
    // scaling settings are shipped files; the program's own path names the process.
    ui::StartDpiScaling(platform::ShippedFilesDir(),
                        platform::ProgramDir() + platform::ProgramFileName(),
                        platform::DesktopMonitors());
}

bool KApp::PreInit(const std::wstring& commandLine) {
    commandLine_ = commandLine;
    if (instanceLock_.Acquire(kSingleInstanceName) != 0) {
        SendMsgCrossOtherProcessTimeOut(commandLine_);
        return false;
    }
    // Only the instance that shows windows opens the display, before anything else touches
    // windows; a second start never talks to the desktop. Without a display nobody could see or
    // end this instance (no window, no tray), so it says why and ends; headless windows are for
    // tests that ask for them.
    if (!platform::HasDisplay() && !HeadlessRequested()) {
        std::fputs("pelorin: cannot open the display; start it from a desktop session\n", stderr);
        if (KLog::IsEnabled())
            KLogLine() << L"KApp: no display, ending";
        return false;
    }
    InstallIdentity::Instance().EnsureUuid();
    StartScaling();
    ui::StartUiResources(platform::ShippedFilesDir(), platform::ProgramFileName(), ReadTid1(),
                         ReadTid2());
    ReportRegisterCommonProperties();
    ReportMainPageEvent(kMainPageStarted, 0);
    return true;
}

void KApp::SendMsgCrossOtherProcessTimeOut(const std::wstring& commandLine) {
    const platform::ForwardResult result =
        platform::SendToFirstInstance(kAppWindowClassName, commandLine);
    if (result.status == platform::ForwardStatus::NoInstance && KLog::IsEnabled())
        KLogLine() << L"KApp::SendMsgCrossOtherProcessTimeOut:end:hWnd=NULL";
}

int KApp::Init() {
    // The hidden application window: the target of forwarded command lines, of the loading
    // window's done message, of the tray and of cross-thread calls.
    if (window_ == 0)
        window_ = platform::RegisterTarget(this, kAppWindowClassName);
    if (window_ != 0)
        instanceListener_.StartForWindow(kAppWindowClassName, window_);
    AddTrayIcon();
    taskbarCreated_ = platform::TrayCreatedMessage();
    switchStarted_ =
        KSwitchWrap::Instance().Init(DefaultDownloadedSwitchPath(), ReadSwitchIdentity());
    ParseCmdLine(commandLine_);
    imageLoader_ = std::make_unique<KImageLoader>();
    imageLoader_->Start(this, KImageLoader::DefaultCacheFolder());
    worker_.Wait(cf::thread::SimpleThread::kWaitForever);
    worker_.Start(this, nullptr);
    {
        KAppMessageLoop loop;
        platform::QuitOnTerminationSignals();
        loop.Run();
        platform::StopQuitOnTerminationSignals();
    }
    Teardown();
    return 1;
}

void KApp::Uninit() {
    if (switchStarted_) {
        KSwitchWrap::Instance().Uninit();
        switchStarted_ = false;
    }
    worker_.Wait(cf::thread::SimpleThread::kWaitForever);
}

void KApp::Teardown() {
    if (trayMenuTimer_ != 0)
        DelayTaskScheduler::Instance().Cancel(std::exchange(trayMenuTimer_, 0));
    DestroyDeployWindow(false);
    // Workers of closed windows that were still ending their transfers end before we do.
    cf::thread::WorkerReaper::Instance().JoinAll();
    if (loading_) {
        loading_->CloseAndJoin();
        delete loading_;
        loading_ = nullptr;
    }
    if (imageLoader_) {
        imageLoader_->Stop();
        imageLoader_.reset();
    }
    RemoveTrayIcon();
    instanceListener_.Stop();
    if (const platform::WindowHandle window = window_.exchange(0)) {
        timers_.KillAll();
        platform::UnregisterTarget(window);
        crossThreadCalls_.DiscardPendingCalls(window);
    }
}

void KApp::PostToUiThread(std::uint32_t key) {
    crossThreadCalls_.Post(this, &KApp::DeliverImage, key);
}

void KApp::DeliverImage(std::uintptr_t key) {
    if (imageLoader_)
        imageLoader_->Deliver(static_cast<std::uint32_t>(key));
}

void KApp::Run(void*) {
    // The companion service is optional: every failure is ignored.
    const std::optional<int> state = RunSystemctl({L"is-active", L"--quiet", kCompanionService});
    if (!state || *state == 0)
        return;
    RunSystemctl({L"--no-block", L"start", kCompanionService});
}

// ---- command line
// --------------------------------------------------------------------------------

int KApp::ParseCmdLine(const std::wstring& commandLine) {
    const CmdLineDecision decision = DecideCmdLine(commandLine);
    KLogLine() << L"KApp::ParseCmdLine :" << commandLine;
    launchSource_ = decision.launchSource;
    openMode_ = decision.openMode;
    if (decision.showLoading)
        ShowLoading(launchSource_);
    else
        BringForward();
    return 1;
}

// ---- windows
// -------------------------------------------------------------------------------------

void KApp::ShowLoading(int launchSource) {
    if (loading_)
        return;
    loading_ = new LoadingDlg(window_, launchSource);
    if (!loading_->Show()) {
        // Without its window the loading pass cannot end by itself; go on to the deploy window.
        delete loading_;
        loading_ = nullptr;
        OnLoadingDone();
    }
}

void KApp::BringForward() {
    if (loading_)
        return;
    if (deploy_ && deploy_->Handle() != 0 && platform::IsTarget(deploy_->Handle())) {
        deploy_->Show();
        return;
    }
    ShowLoading(launchSource_);
}

void KApp::OnLoadingDone() {
    if (loading_) {
        loading_->CloseAndJoin();
        DelayTaskScheduler::Instance().Post(std::make_unique<DelayDeleteTask<LoadingDlg>>(loading_),
                                            10);
        loading_ = nullptr;
    }
    if (!deploy_) {
        deploy_ = new DeployDlg(this);
        deploy_->SetViewContext(this);
    }
    deploy_->Show();
}

void KApp::DestroyDeployWindow(bool delay) {
    DeployDlg* deploy = std::exchange(deploy_, nullptr);
    if (!deploy)
        return;
    if (!delay) {
        delete deploy;
        return;
    }
    // Called from the window's own close: it vanishes now and is freed outside its handler.
    if (deploy->Window())
        deploy->Window()->Hide();
    DelayTaskScheduler::Instance().Post(std::make_unique<DelayDeleteTask<DeployDlg>>(deploy), 10);
    // Without a tray that shows our icon (a desktop with no notification area), a closed window
    // would leave a program nobody can see or end: closing it ends the program, as "退出" does.
    if (!TrayIconShown()) {
        if (KLog::IsEnabled())
            KLogLine() << L"no tray shows our icon; closing the window ends the program";
        platform::PostQuitMessage(0);
    }
}

bool KApp::TrayIconShown() const {
    if (!tray_)
        return false;
    switch (tray_->Kind()) {
    case platform::TrayKind::StatusNotifierItem:
        return true; // a watcher on the bus hands the item to its host
    case platform::TrayKind::XEmbed:
        return tray_->ScreenArea().has_value(); // only once a tray embedded it
    case platform::TrayKind::None:
        return false;
    }
    return false;
}

// ---- tray
// ------------------------------------------------------------------------------------------

void KApp::AddTrayIcon() {
    if (window_ == 0)
        return;
    if (!tray_)
        tray_ = platform::TrayIcon::Create();
    if (!tray_ || tray_->IsAdded())
        return;
    menuAvailable_ = trayMenu_.Load();
    platform::TrayIconParams params;
    params.window = window_;
    params.callbackMessage = WM_TRAY_CALLBACK;
    params.tip = ui::BkString::Instance().Lookup(kProductTitleString).substr(0, kMaxTipChars);
    if (params.tip.empty())
        params.tip = L"Pelorin";
    if (const auto png = TrayIconPng())
        params.iconPng.assign(png->begin(), png->end());
    params.menu = trayMenu_.Items();
    tray_->Add(params);
}

void KApp::RemoveTrayIcon() {
    if (!tray_ || !tray_->IsAdded())
        return;
    trayMenu_.Destroy();
    menuAvailable_ = false;
    tray_->Remove();
}

void KApp::ShowTrayMenuSoon() {
    // The menu opens once the click that asked for it is over: a menu that pops up while the tray
    // still delivers the button's release closes again at once.
    class OpenMenuTask final : public IDelayTask {
    public:
        explicit OpenMenuTask(KApp& app) : app_(app) {}
        int Run() override {
            app_.trayMenuTimer_ = 0;
            app_.ShowTrayMenu();
            return 0;
        }

    private:
        KApp& app_;
    };
    if (trayMenuTimer_ != 0)
        return;
    trayMenuTimer_ = DelayTaskScheduler::Instance().Post(std::make_unique<OpenMenuTask>(*this),
                                                         kTrayMenuDelayMs);
}

void KApp::ShowTrayMenu() {
    if (!menuAvailable_)
        return;
    trayMenu_.Load();
    trayMenu_.Track(window_);
}

// ---- the application window
// ------------------------------------------------------------------------

void KApp::OnCopyData(const platform::CopyData* data, platform::LResult& result) {
    if (!data || !data->bytes) {
        result = 0;
        return;
    }
    // Zero-filled and a character longer than the payload, so the text always ends.
    const std::size_t chars = data->size / sizeof(wchar_t);
    std::vector<wchar_t> buffer(chars + 1, L'\0');
    std::memcpy(buffer.data(), data->bytes, chars * sizeof(wchar_t));
    ParseCmdLine(std::wstring(buffer.data()));
    result = 1;
}

bool KApp::HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam lParam,
                         platform::LResult& result) {
    result = 0;
    if (message == platform::WM_COPYDATA) {
        OnCopyData(reinterpret_cast<const platform::CopyData*>(lParam), result);
        return true;
    }
    if (message == WM_LOADING_DONE) {
        OnLoadingDone();
        return true;
    }
    if (taskbarCreated_ != 0 && message == taskbarCreated_) {
        RemoveTrayIcon();
        AddTrayIcon();
        return true;
    }
    if (message == WM_TRAY_CALLBACK && wParam == kTrayIconId) {
        if (lParam == platform::WM_RBUTTONDOWN)
            ShowTrayMenuSoon();
        else if (lParam == platform::WM_LBUTTONDOWN)
            BringForward();
        return true;
    }
    if (message == platform::WM_COMMAND) {
        // An item of a menu the desktop drew itself.
        return trayMenu_.OnCommand(static_cast<int>(wParam & 0xFFFF)) != 0;
    }
    if (timers_.HandleTimerMessage(message, wParam, lParam, result))
        return true;
    return crossThreadCalls_.HandleCallMessage(message, wParam, lParam, result);
}
