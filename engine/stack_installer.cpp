#include "engine/stack_installer.h"

#include "engine/client_config.h"
#include "engine/file_digest.h"
#include "engine/install_layout.h"
#include "engine/package_config.h"
#include "engine/process_control.h"
#include "engine/settings.h"
#include "platform/files.h"
#include "platform/process.h"

#include <chrono>
#include <utility>

namespace {

constexpr wchar_t kChatboxSetupRemotePath[] = L"/client/pelor/pkg/ChatboxSetup.exe";
constexpr wchar_t kOllamaSetupRemotePath[] = L"/client/pelor/pkg/OllamaSetup.exe";

constexpr std::uint32_t kCancelRepeatMs = 100;

void TakeIfSet(const PackageConfig& config, const wchar_t* section, const wchar_t* key,
               std::wstring& field) {
    std::wstring value = config.GetString(section, key);
    if (!value.empty())
        field = std::move(value);
}

// Aborts a transfer at its next progress report once the flag is set.
class CancelProgress : public net::IDownloadProgress {
public:
    explicit CancelProgress(const std::atomic<bool>& cancel) : cancel_(cancel) {}
    int OnProgress(double, double) override { return cancel_ ? 1 : 0; }

private:
    const std::atomic<bool>& cancel_;
};

} // namespace

StackInstaller::StackInstaller() : StackInstaller(LoadModelCatalogue()) {}

StackInstaller::StackInstaller(std::vector<ModelEntry> catalogue)
    : models_(std::move(catalogue)),
      chatboxUrl_(settings::ResourceServer() + kChatboxSetupRemotePath),
      ollamaUrl_(settings::ResourceServer() + kOllamaSetupRemotePath) {}

StackInstaller::~StackInstaller() {
    if (IsRunning())
        Cancel();
    // Every wait of the deployment thread wakes on cancel, so it has ended within Cancel's bound;
    // this only guards against freeing the object under a thread still finishing a step.
    thread_.Wait(cf::thread::SimpleThread::kWaitForever);
}

bool StackInstaller::Start(StackInstallerProgress* listener) {
    const std::vector<ModelEntry> entries = models_.Entries();
    if (entries.empty())
        return false;
    const std::wstring name = entries.front().name;
    if (name.empty() || IsRunning() || !models_.Contains(name))
        return false;
    modelName_ = name;
    listener_ = listener;
    cancel_ = false;
    return thread_.Start(this, this);
}

bool StackInstaller::Cancel() {
    std::lock_guard serial(cancelLock_);
    {
        std::lock_guard guard(wakeLock_);
        cancel_ = true;
    }
    wake_.notify_all();
    downloader_.Cancel();
    runner_.StopTicker();
    runner_.KillAll();
    models_.Cancel();

    // Each part clears its own cancel flag when it starts, so a part that was just starting when
    // the flags were set would miss them; repeat them until the thread is gone. The caller (the
    // UI thread) is never held longer than the bound: a thread still finishing a step after it
    // reports nothing more, as the listener is dropped.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelWaitMs);
    while (!thread_.Wait(kCancelRepeatMs) && std::chrono::steady_clock::now() < deadline)
        RepeatCancel();
    listener_ = nullptr;
    return true;
}

void StackInstaller::RepeatCancel() {
    downloader_.Cancel();
    runner_.KillAll();
    models_.Cancel();
    wake_.notify_all();
}

bool StackInstaller::IsFirstModelPresent() const {
    const std::vector<ModelEntry> entries = models_.Entries();
    if (entries.empty())
        return false;
    return models_.IsPresent(entries.front().name);
}

// ---- deployment thread

void StackInstaller::Run(void* parameter) {
    if (parameter != nullptr)
        Deploy();
}

std::wstring StackInstaller::BusyReason() const {
    std::lock_guard guard(busyLock_);
    return busyReason_;
}

void StackInstaller::Deploy() {
    if (modelName_.empty())
        return;
    DeploymentLock lock;
    const bool locked = lock.Acquire(GetInstallDir());
    {
        std::lock_guard guard(busyLock_);
        busyReason_ = locked ? std::wstring() : lock.Reason();
    }
    if (!locked)
        return Finish(false, kDeployFailedBusy);
    DeployLocked(lock);
}

void StackInstaller::DeployLocked(const DeploymentLock& lock) {
    int code = 0;

    {
        std::lock_guard guard(shortageLock_);
        shortage_.reset();
    }
    TakePackageConfig();
    ApplyModelStoreSetting();

    // Installers already downloaded but not yet run still need room for what they unpack.
    double waitingInstallers = 0;
    bool queued = false;
    if (!IsChatboxInstalled()) {
        if (IsChatboxSetupDownloaded()) {
            waitingInstallers +=
                static_cast<double>(platform::FileSize(GetChatboxSetupPath()).value_or(0));
        } else {
            downloader_.AddItem(chatboxUrl_, GetChatboxSetupPath());
            queued = true;
        }
    }
    if (!IsOllamaInstalled()) {
        if (IsOllamaSetupDownloaded()) {
            waitingInstallers +=
                static_cast<double>(platform::FileSize(GetOllamaSetupPath()).value_or(0));
        } else {
            downloader_.AddItem(ollamaUrl_, GetOllamaSetupPath());
            queued = true;
        }
    }
    downloader_.SetSpaceCheck([this, waitingInstallers](double fetch, double batch) {
        return HasRoomFor(fetch + kInstalledSizePerInstallerByte * (batch + waitingInstallers));
    });
    if (!queued && !HasRoomFor(kInstalledSizePerInstallerByte * waitingInstallers))
        return Finish(false, kDeployFailedDownload);
    bool ok = downloader_.Run(this);
    if (!ok)
        return Finish(false, kDeployFailedDownload);
    if (cancel_)
        return Finish(ok, code);

    // Model server.
    bool justInstalled = false;
    if (!IsOllamaInstalled()) {
        if (!QueueInstaller(GetOllamaSetupPath(), GetOllamaDir(), ollamaArguments_, ollamaSha256_))
            return Finish(false, kDeployFailedServerInstall);
        justInstalled = true;
    }
    ok = runner_.Run(kServerInstallEstimateMs, this);
    if (!ok) {
        // A file that cannot be run would fail the same way every time: the next deployment
        // downloads it again. A cancelled run says nothing about the file.
        if (!cancel_)
            DeleteFileSilent(GetOllamaSetupPath());
        return Finish(false, kDeployFailedServerInstall);
    }
    if (cancel_)
        return Finish(ok, code);

    if (!StartModelServer(justInstalled))
        return Finish(false, kDeployFailedServerStart);

    // Model, then chat client.
    if (!models_.IsPresent(modelName_) && !models_.Pull(modelName_, this, lock)) {
        if (std::optional<DiskShortage> shortage = models_.SpaceShortage()) {
            std::lock_guard guard(shortageLock_);
            shortage_ = shortage;
        }
        // The chat client is not installed in this run.
        return Finish(false, kDeployFailedPull);
    }
    if (!IsChatboxInstalled() &&
        !QueueInstaller(GetChatboxSetupPath(), GetChatboxDir(), chatboxArguments_, chatboxSha256_))
        return Finish(false, kDeployFailedChatInstall);
    ok = runner_.Run(kChatInstallEstimateMs, this);
    if (!ok) {
        code = kDeployFailedChatInstall;
        if (!cancel_)
            DeleteFileSilent(GetChatboxSetupPath());
    } else
        ok = IsChatboxInstalled() && IsOllamaInstalled() && models_.IsPresent(modelName_);
    Finish(ok, code);
}

void StackInstaller::TakePackageConfig() {
    PackageConfig& config = GetPackageConfig();
    // A cancel aborts the refresh at its next progress report instead of waiting out its time-out.
    CancelProgress stopOnCancel(cancel_);
    if (RefreshPackageConfig(config, &stopOnCancel))
        LoadPackageConfig(config);
    TakeIfSet(config, L"chatbox", L"pkg_url", chatboxUrl_);
    TakeIfSet(config, L"chatbox", L"install_cmd", chatboxArguments_);
    TakeIfSet(config, L"ollama", L"pkg_url", ollamaUrl_);
    TakeIfSet(config, L"ollama", L"install_cmd", ollamaArguments_);
    // The digests follow the configuration of this run: none announced, none checked.
    chatboxSha256_ = config.GetString(L"chatbox", L"pkg_sha256");
    ollamaSha256_ = config.GetString(L"ollama", L"pkg_sha256");
}

bool StackInstaller::QueueInstaller(const std::wstring& setup, const std::wstring& folder,
                                    const std::wstring& argumentTemplate,
                                    const std::wstring& sha256) {
    std::vector<std::wstring> arguments = FormatInstallArguments(argumentTemplate, folder);
    if (!FolderExists(folder))
        CreateFolderTree(folder);
    if (FileExists(setup)) {
        // A downloaded program runs only when it is the one the configuration announced.
        if (!sha256.empty() && !VerifyFileSha256(setup, sha256)) {
            DeleteFileSilent(setup);
            return false;
        }
        platform::MarkExecutable(setup);
    }
    runner_.AddItem(setup, std::move(arguments));
    return true;
}

bool StackInstaller::StartModelServer(bool justInstalled) {
    const std::wstring tray = GetOllamaAppExePath();
    // A fresh model server installer normally starts its tray program itself; give it a moment.
    for (int look = 1; !cancel_ && justInstalled; ++look) {
        if (IsProcessRunning(tray))
            return true;
        if (look >= kTrayLooks)
            break;
        Pause(kTrayLookIntervalMs);
    }
    return RunProcess(tray, L"", kRunNoWait, true);
}

bool StackInstaller::HasRoomFor(double needed) {
    const std::optional<DiskShortage> shortage = CheckDiskSpace(GetInstallDir(), needed);
    if (!shortage)
        return true;
    std::lock_guard guard(shortageLock_);
    shortage_ = shortage;
    return false;
}

std::optional<DiskShortage> StackInstaller::SpaceShortage() const {
    std::lock_guard guard(shortageLock_);
    return shortage_;
}

bool StackInstaller::Pause(int milliseconds) {
    std::unique_lock lock(wakeLock_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return cancel_.load(); });
}

void StackInstaller::Finish(bool ok, int code) {
    if (StackInstallerProgress* listener = listener_)
        listener->OnFinished(ok ? 1 : 0, code);
}

int StackInstaller::OnDownloadProgress(double done, double total) {
    if (cancel_)
        downloader_.Cancel(); // the download may have cleared our cancel as it started
    if (StackInstallerProgress* listener = listener_)
        listener->OnDownloadProgress(done, total);
    return 0;
}

std::int32_t StackInstaller::OnRunTick(int elapsedMs, int estimateMs) {
    if (cancel_) {
        runner_.KillAll(); // the run may have cleared our stop as it started
        return 1;
    }
    if (StackInstallerProgress* listener = listener_)
        listener->OnInstallProgress(elapsedMs, estimateMs);
    return 0;
}

int StackInstaller::OnModelProgress(const wchar_t* /*name*/, double completed, double total) {
    if (cancel_) {
        models_.Cancel(); // the pull may have cleared our cancel as it started
        return 1;
    }
    if (StackInstallerProgress* listener = listener_)
        listener->OnModelProgress(completed, total);
    return 0;
}

int StackInstaller::OnModelRetry(int attempt) {
    StackInstallerProgress* listener = listener_;
    return listener ? listener->OnModelRetry(attempt) : 0;
}
