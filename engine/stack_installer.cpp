#include "engine/stack_installer.h"

#include "engine/client_config.h"
#include "engine/file_digest.h"
#include "engine/install_layout.h"
#include "engine/model_server_runner.h"
#include "engine/package_config.h"
#include "engine/process_control.h"
#include "engine/settings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "runtime/log.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

namespace {

constexpr wchar_t kChatboxSetupRemotePath[] = L"/client/pelor/pkg/ChatboxSetup.exe";
constexpr wchar_t kOllamaSetupRemotePath[] = L"/client/pelor/pkg/OllamaSetup.exe";

// A downloaded setup program built for the other system is never run.
constexpr ProgramFormat kForeignProgram =
    platform::kRunsWindowsPrograms ? ProgramFormat::Elf : ProgramFormat::WindowsExecutable;
constexpr const wchar_t* kForeignSystem = platform::kRunsWindowsPrograms ? L"Linux" : L"Windows";

constexpr std::uint32_t kCancelRepeatMs = 100;
constexpr long kChecksumListTimeoutSeconds = 30;
constexpr std::int64_t kChecksumListLimit = 1024 * 1024;

} // namespace

StackInstaller::StackInstaller() : StackInstaller(LoadModelCatalogue()) {}

StackInstaller::StackInstaller(std::vector<ModelEntry> catalogue) : models_(std::move(catalogue)) {
    ollamaDefaults_.url = settings::ResourceServer() + kOllamaSetupRemotePath;
    ollamaDefaults_.installArguments = L"/verysilent /dir=\"%s\"";
    chatboxDefaults_.url = settings::ResourceServer() + kChatboxSetupRemotePath;
    chatboxDefaults_.installArguments = L"/S /D=\"%s\"";
    ollama_ = ollamaDefaults_;
    chatbox_ = chatboxDefaults_;
}

StackInstaller::~StackInstaller() {
    if (IsRunning())
        Cancel();
    // Every wait of the deployment thread wakes on cancel, so it has ended within Cancel's bound;
    // this only guards against freeing the object under a thread still finishing a step.
    thread_.Wait(cf::thread::SimpleThread::kWaitForever);
}

template <typename Report> int StackInstaller::Tell(Report report) {
    std::lock_guard guard(listenerLock_);
    StackInstallerProgress* listener = listener_;
    return listener ? report(*listener) : 0;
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

bool StackInstaller::Cancel(std::uint32_t waitMs) {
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!thread_.Wait(std::min(kCancelRepeatMs, waitMs)) &&
           std::chrono::steady_clock::now() < deadline)
        RepeatCancel();
    std::lock_guard guard(listenerLock_);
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
    if (StackInstallerProgress* listener = listener_)
        listener->OnStarted();
    DeployLocked(lock);
}

void StackInstaller::DeployLocked(const DeploymentLock& lock) {
    int code = 0;

    {
        std::lock_guard guard(shortageLock_);
        shortage_.reset();
    }
    {
        std::lock_guard guard(failureLock_);
        failure_ = {};
    }
    TakePackageConfig();
    ApplyModelStoreSetting();

    // A package this program cannot place fails its step before anything is fetched.
    for (const auto& [source, failCode, what] :
         {std::tuple{&ollama_, kDeployFailedServerInstall, L"model server"},
          std::tuple{&chatbox_, kDeployFailedChatInstall, L"chat client"}}) {
        const bool server = failCode == kDeployFailedServerInstall;
        if (server ? IsOllamaInstalled() : IsChatboxInstalled())
            continue;
        const bool usable =
            source->kind == PackageKind::Setup ||
            (server ? source->kind == PackageKind::Archive : source->kind == PackageKind::AppImage);
        if (usable)
            continue;
        if (source->kind == PackageKind::None && source->unknownKind.empty())
            NoteFailure(DeployProblem::NoBuild, std::wstring(L"the publisher has no ") + what +
                                                    L" for this machine (" +
                                                    platform::MachineName() + L")");
        else
            NoteFailure(DeployProblem::UnknownKind,
                        std::wstring(L"the ") + what +
                            L" package is of a kind this program cannot install (" +
                            (source->unknownKind.empty() ? PackageKindName(source->kind)
                                                         : source->unknownKind) +
                            L")");
        return Finish(false, failCode);
    }

    // Installers already downloaded but not yet run still need room for what they unpack.
    double waitingInstallers = 0;
    bool queued = false;
    for (const auto& [source, server] : {std::pair{&chatbox_, false}, std::pair{&ollama_, true}}) {
        if (server ? IsOllamaInstalled() : IsChatboxInstalled())
            continue;
        const std::wstring path = DownloadPath(*source, server);
        // The publisher's list says which digest the file must have, also for a file an earlier
        // run downloaded; a list without the file's line fails the step before anything else.
        if (!ResolveDigest(*source, source->FileName(path.substr(path.find_last_of(L'/') + 1)),
                           server ? L"model server" : L"chat client"))
            return Finish(false, kDeployFailedDownload);
        if (FileExists(path)) {
            waitingInstallers += static_cast<double>(platform::FileSize(path).value_or(0));
            continue;
        }
        const bool publisher = source->kind != PackageKind::Setup;
        downloader_.AddItem(source->url, path, publisher, static_cast<double>(source->size));
        queued = true;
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
    if (!InstallModelServer(justInstalled))
        return Finish(false, kDeployFailedServerInstall);
    if (cancel_)
        return Finish(true, code);

    if (!StartModelServer(justInstalled))
        return Finish(false, kDeployFailedServerStart);

    // Model, then chat client.
    if (!models_.IsPresent(modelName_) && !models_.Pull(modelName_, this, lock)) {
        if (std::optional<DiskShortage> shortage = models_.SpaceShortage()) {
            std::lock_guard guard(shortageLock_);
            shortage_ = shortage;
        }
        if (models_.StalledAttempts() > 0 && !cancel_)
            NoteFailure(DeployProblem::ModelStalled,
                        L"the model server's pull of " + modelName_ + L" made no progress for " +
                            std::to_wstring(models_.GivenUpAfterMs() / 1000) + L" s (" +
                            std::to_wstring(models_.StalledAttempts()) + L" of the attempts)");
        // The chat client is not installed in this run.
        return Finish(false, kDeployFailedPull);
    }
    if (!InstallChatClient()) {
        if (cancel_)
            return Finish(true, code);
        return Finish(false, kDeployFailedChatInstall);
    }
    ok = IsChatboxInstalled() && IsOllamaInstalled() && models_.IsPresent(modelName_);
    if (ok && !cancel_) {
        // A scripted deployment is ready to use as one through the window: the chat client's
        // settings name the model server and the model (a running chat client is left alone and
        // gets them at its next start through the window).
        UpdateChatboxConfig();
        if (FolderExists(GetChatboxAppDir()))
            WriteChatClientMenuEntry();
    }
    Finish(ok, code);
}

bool StackInstaller::InstallModelServer(bool& justInstalled) {
    if (IsOllamaInstalled())
        return runner_.Run(kServerInstallEstimateMs, this); // nothing queued: returns at once
    const std::wstring path = DownloadPath(ollama_, true);
    if (ollama_.kind == PackageKind::Archive) {
        if (!VerifyDownload(path, ollama_.sha256, L"model server"))
            return false;
        Tell([&](StackInstallerProgress& listener) { return listener.OnInstallStep(true); });
        DeployFailure failure;
        const PlaceProgress progress = [this](int elapsedMs, int estimateMs) {
            return static_cast<int>(OnRunTick(elapsedMs, estimateMs));
        };
        if (!PlaceModelServerArchive(path, cancel_, progress, failure)) {
            if (cancel_)
                return true;
            // An archive that is broken or unsafe would fail the same way next time.
            if (failure.problem == DeployProblem::BrokenArchive ||
                failure.problem == DeployProblem::UnsafeArchive)
                DeleteFileSilent(path);
            NoteFailure(failure.problem, failure.detail);
            return false;
        }
        justInstalled = true;
        return true;
    }
    if (!QueueInstaller(path, GetOllamaDir(), ollama_.installArguments, ollama_.sha256,
                        L"model server"))
        return false;
    justInstalled = true;
    Tell([&](StackInstallerProgress& listener) { return listener.OnInstallStep(true); });
    if (runner_.Run(kServerInstallEstimateMs, this))
        return true;
    // A file that cannot be run would fail the same way every time: the next deployment
    // downloads it again. A cancelled run says nothing about the file.
    if (!cancel_)
        DeleteFileSilent(path);
    return false;
}

bool StackInstaller::InstallChatClient() {
    if (IsChatboxInstalled())
        return true;
    const std::wstring path = DownloadPath(chatbox_, false);
    Tell([&](StackInstallerProgress& listener) { return listener.OnInstallStep(false); });
    if (chatbox_.kind == PackageKind::AppImage) {
        if (!VerifyDownload(path, chatbox_.sha256, L"chat client"))
            return false;
        DeployFailure failure;
        const PlaceProgress progress = [this](int elapsedMs, int /*estimateMs*/) {
            return static_cast<int>(OnRunTick(elapsedMs, static_cast<int>(kChatInstallEstimateMs)));
        };
        if (!PlaceChatClientAppImage(path, cancel_, progress, failure)) {
            if (cancel_)
                return false;
            if (failure.problem == DeployProblem::NotAProgram ||
                failure.problem == DeployProblem::ExtractFailed)
                DeleteFileSilent(path);
            NoteFailure(failure.problem, failure.detail);
            return false;
        }
        return true;
    }
    if (!QueueInstaller(path, GetChatboxDir(), chatbox_.installArguments, chatbox_.sha256,
                        L"chat client"))
        return false;
    if (runner_.Run(kChatInstallEstimateMs, this))
        return true;
    if (!cancel_)
        DeleteFileSilent(path);
    return false;
}

std::wstring StackInstaller::DownloadPath(const PackageSource& source, bool server) const {
    if (source.kind == PackageKind::Setup)
        return server ? GetOllamaSetupPath() : GetChatboxSetupPath();
    return GetPackageFilePath(
        source.FileName(server ? L"ollama-linux.tar.zst" : L"Chatbox.AppImage"));
}

bool StackInstaller::ResolveDigest(PackageSource& source, const std::wstring& fileName,
                                   const wchar_t* what) {
    if (!source.sha256.empty())
        return true;
    if (source.sha256List.empty()) {
        if (KLog::IsEnabled())
            KLogLine() << L"deploy: the " << what << L" package " << source.url
                       << L" has no digest to check; it is taken on TLS alone";
        return true;
    }
    std::string list;
    net::CancelOnFlag stopOnCancel(cancel_);
    const int result = net::FetchText(source.sha256List, kChecksumListTimeoutSeconds,
                                      kChecksumListLimit, list, &stopOnCancel);
    const std::optional<std::wstring> digest =
        result == 0 ? FindListedDigest(list, fileName) : std::nullopt;
    if (!digest) {
        NoteFailure(DeployProblem::ChecksumUnknown,
                    result == 0 ? L"the checksum list " + source.sha256List + L" has no line for " +
                                      fileName
                                : L"the checksum list " + source.sha256List +
                                      L" could not be read (" + std::to_wstring(result) + L")");
        return false;
    }
    source.sha256 = *digest;
    return true;
}

bool StackInstaller::VerifyDownload(const std::wstring& path, const std::wstring& sha256,
                                    const wchar_t* what) {
    if (sha256.empty() || VerifyFileSha256(path, sha256))
        return true;
    const std::wstring actual = FileSha256Hex(path);
    DeleteFileSilent(path);
    NoteFailure(DeployProblem::ChecksumMismatch,
                std::wstring(L"the ") + what + L" download " + path +
                    L" does not match its published digest (expected " + sha256 + L", got " +
                    actual + L"); it was deleted");
    return false;
}

void StackInstaller::NoteFailure(DeployProblem problem, const std::wstring& detail) {
    if (KLog::IsEnabled())
        KLogLine() << L"deploy: " << detail;
    std::lock_guard guard(failureLock_);
    failure_ = DeployFailure{problem, detail};
}

DeployFailure StackInstaller::Failure() const {
    std::lock_guard guard(failureLock_);
    return failure_;
}

void StackInstaller::TakePackageConfig() {
    PackageConfig& config = GetPackageConfig();
    // A cancel aborts the refresh at its next progress report instead of waiting out its time-out.
    net::CancelOnFlag stopOnCancel(cancel_);
    if (RefreshPackageConfig(config, &stopOnCancel))
        LoadPackageConfig(config);
    const std::wstring machine = platform::MachineName();
    ollama_ = ReadPackageSource(config, L"ollama", ollamaDefaults_, machine);
    chatbox_ = ReadPackageSource(config, L"chatbox", chatboxDefaults_, machine);
}

bool StackInstaller::QueueInstaller(const std::wstring& setup, const std::wstring& folder,
                                    const std::wstring& argumentTemplate,
                                    const std::wstring& sha256, const wchar_t* what) {
    std::vector<std::wstring> arguments = FormatInstallArguments(argumentTemplate, folder);
    if (!FolderExists(folder))
        CreateFolderTree(folder);
    if (FileExists(setup)) {
        // A downloaded program runs only when it is the one the configuration announced.
        if (!VerifyDownload(setup, sha256, what))
            return false;
        // This system never runs another system's program, whatever the configuration says.
        if (InspectProgramFile(setup) == kForeignProgram) {
            DeleteFileSilent(setup);
            NoteFailure(DeployProblem::WindowsProgram,
                        std::wstring(L"the ") + what + L" setup program " + setup + L" is a " +
                            kForeignSystem + L" program; it was not run");
            return false;
        }
        platform::MarkExecutable(setup);
    }
    runner_.AddItem(setup, std::move(arguments));
    return true;
}

bool StackInstaller::StartModelServer(bool justInstalled) {
    if (IsOllamaUnpacked()) {
        // Ours runs from the install folder; it comes back at log-in through its autostart entry.
        std::wstring why;
        const bool started = StartOwnModelServer(
            kOwnServerStartWaitMs, [this] { return cancel_.load(); }, &why);
        WriteModelServerAutostart();
        if (!started && !cancel_)
            NoteFailure(DeployProblem::ServerStart, why);
        return started || cancel_;
    }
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
    Tell([&](StackInstallerProgress& listener) { return listener.OnFinished(ok ? 1 : 0, code); });
}

int StackInstaller::OnDownloadProgress(double done, double total) {
    if (cancel_)
        downloader_.Cancel(); // the download may have cleared our cancel as it started
    Tell(
        [&](StackInstallerProgress& listener) { return listener.OnDownloadProgress(done, total); });
    return 0;
}

std::int32_t StackInstaller::OnRunTick(int elapsedMs, int estimateMs) {
    if (cancel_) {
        runner_.KillAll(); // the run may have cleared our stop as it started
        return 1;
    }
    Tell([&](StackInstallerProgress& listener) {
        return listener.OnInstallProgress(elapsedMs, estimateMs);
    });
    return 0;
}

int StackInstaller::OnModelProgress(const wchar_t* /*name*/, double completed, double total) {
    if (cancel_) {
        models_.Cancel(); // the pull may have cleared our cancel as it started
        return 1;
    }
    Tell([&](StackInstallerProgress& listener) {
        return listener.OnModelProgress(completed, total);
    });
    return 0;
}

int StackInstaller::OnModelRetry(int attempt) {
    return Tell([&](StackInstallerProgress& listener) { return listener.OnModelRetry(attempt); });
}
