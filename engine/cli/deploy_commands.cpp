/*
 * Carries out the commands of the deployment tool: deploying, pulling, listing and removing
 * models, starting the model server, checking the package sources and removing the deployment. A
 * command writes its outcome to the stream it is given and returns the process exit status. A
 * deployment reports through DeployReporter, which draws on a ProgressView and ends by filling a
 * RunState that the calling thread sleeps on; a single pull blocks its caller instead, so there
 * the interrupt handler cancels directly. The pull and both removals take a DeploymentLock before
 * they change the install folder, while a deployment that finds the folder in use ends with a
 * failure code.
 */
#include "engine/cli/deploy_commands.h"

#include "engine/cli/progress_view.h"
#include "engine/client_config.h"
#include "engine/deploy_lock.h"
#include "engine/desktop_entry.h"
#include "engine/disk_space.h"
#include "engine/install_layout.h"
#include "engine/model_download.h"
#include "engine/model_server_runner.h"
#include "engine/net.h"
#include "engine/package_config.h"
#include "engine/package_source.h"
#include "engine/settings.h"
#include "engine/speed_meter.h"
#include "engine/stack_installer.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/terminal.h"
#include "support/fs_path.h"
#include "support/utf.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

std::string Narrow(const std::wstring& text) {
    return cf::WideToUtf8(text);
}

// A code without a case, 0 included, falls back to "deployment", so a new code still gives a
// readable line until it is named here.
const char* StepName(int code) {
    switch (code) {
    case kDeployFailedDownload:
        return "installer download";
    case kDeployFailedServerInstall:
        return "model server install";
    case kDeployFailedChatInstall:
        return "chat client install";
    case kDeployFailedPull:
        return "model pull";
    case kDeployFailedServerStart:
        return "model server start";
    case kDeployFailedBusy:
        return "install folder in use";
    default:
        return "deployment";
    }
}

std::string FailureLine(int code) {
    return "failed (" + std::to_string(code) + "): " + StepName(code);
}

// "failed (1001): installer download: not enough disk space in /home/u/VoroDSAi (needs 5.2 GB,
// 1.1 GB free)"
std::string FailureLine(int code, const std::optional<DiskShortage>& shortage,
                        const std::wstring& folder) {
    // Callers pass the installer's or downloader's shortage through unchecked; without one the
    // line is the plain form.
    if (!shortage)
        return FailureLine(code);
    return FailureLine(code) + ": not enough disk space in " + Narrow(folder) + " (" +
           DescribeShortage(*shortage) + ")";
}

// "1.50 MB/s, 1分5秒 left" from the meter's last sample; no time left once all is there.
std::string SpeedDetail(const SpeedMeter::Reading& reading) {
    std::string detail = Narrow(reading.speedText);
    // The test for a positive total keeps an unknown size from counting as complete: with 0 of 0
    // bytes the second comparison alone would hold.
    const bool complete = reading.total > 0 && reading.done >= reading.total;
    const std::wstring left = complete ? std::wstring() : FormatTimeLeft(reading.secondsLeft);
    // Either part may be empty. The comma is added only after a speed, so a time without a speed
    // does not start with a separator.
    if (!left.empty())
        detail += (detail.empty() ? "" : ", ") + Narrow(left) + " left";
    return detail;
}

// The number is shown one higher than it is passed: 1 prints as "attempt 2 of" the total in
// kAttempts.
std::string RetryLine(int attempt) {
    return "the model server did not complete the pull; trying again (attempt " +
           std::to_string(attempt + 1) + " of " + std::to_string(ModelDownloadEx::kAttempts) + ")";
}

// Waits for the end of a run or an interrupt, whichever comes first.
class RunState {
public:
    // The result and the flag change under one lock, so a waiter that sees finished_ also finds
    // ok_ and code_ filled. The notification comes after the unlock, so the woken thread does not
    // run straight into a held mutex.
    void Finish(int ok, int code) {
        {
            std::lock_guard guard(lock_);
            finished_ = true;
            ok_ = ok;
            code_ = code;
        }
        changed_.notify_all();
    }
    // Leaves the result fields alone: after an interrupt that came first, Ok and Code still give
    // their initial 0.
    void Interrupt() {
        {
            std::lock_guard guard(lock_);
            interrupted_ = true;
        }
        changed_.notify_all();
    }
    // True when interrupted.
    bool Wait() {
        // The condition is tested under the lock before sleeping, so a Finish or Interrupt that
        // came earlier is not missed and a spurious wake-up goes back to sleep. When both have
        // happened by the time the waiter looks, the interrupt wins.
        std::unique_lock lock(lock_);
        changed_.wait(lock, [this] { return finished_ || interrupted_; });
        return interrupted_;
    }
    // To be read once Wait has returned false. Before Finish it gives 0, which cannot be told from
    // a run that failed.
    int Ok() {
        std::lock_guard guard(lock_);
        return ok_;
    }
    int Code() {
        std::lock_guard guard(lock_);
        return code_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool interrupted_ = false;
    int ok_ = 0;
    int code_ = 0;
};

// Removes the interrupt handler when the command ends, so it never outlives what it refers to.
class InterruptScope {
public:
    // Declare the scope after whatever the handler captures by reference: locals are destroyed in
    // reverse order, so the handler is then taken away while they still exist.
    explicit InterruptScope(std::function<void()> handler) {
        platform::OnInterrupt(std::move(handler));
    }
    ~InterruptScope() { platform::OnInterrupt(nullptr); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// Listener of one deployment. It holds references to the view and the state, so both must outlive
// the run; RunDeployment sees to that by calling Cancel on a started run before it returns.
class DeployReporter : public StackInstallerProgress {
public:
    DeployReporter(ProgressView& view, RunState& state, std::string model, std::wstring remember)
        : view_(view), state_(state), model_(std::move(model)), remember_(std::move(remember)) {}

    // Saving waits for this call, so a run that ends before it leaves the remembered folder as it
    // was.
    int OnStarted() override {
        SaveInstallDir(remember_);
        return 0;
    }

    int OnDownloadProgress(double done, double total) override {
        // The line is built from the meter's reading rather than from the arguments, so the
        // percentage, the speed and the time left describe the same sample.
        meter_.Update(done, total);
        const auto reading = meter_.Read();
        view_.Update("Downloading installers", ProgressPercent(reading.done, reading.total),
                     SpeedDetail(reading));
        return 0;
    }
    // Remembered for the install progress calls, which carry times but not which installer they
    // belong to.
    int OnInstallStep(bool modelServer) override {
        server_ = modelServer;
        return 0;
    }
    int OnInstallProgress(int elapsedMs, int estimateMs) override {
        const bool server = server_;
        // Progress here is the share of an estimated time, not of work done: 30000 of 120000 ms
        // leaves (120000 - 30000) / 1000 = 90 seconds. An estimate of 0 gives 0 percent and no
        // time left, which also keeps it out of the division.
        const double percent = estimateMs > 0 ? ProgressPercent(elapsedMs, estimateMs) : 0;
        const std::wstring left =
            estimateMs > 0 ? FormatTimeLeft((estimateMs - elapsedMs) / 1000) : std::wstring();
        view_.Update(server ? "Installing model server" : "Installing chat client", percent,
                     left.empty() ? "" : "about " + Narrow(left) + " left");
        return 0;
    }
    int OnModelProgress(double completed, double total) override {
        meter_.Update(completed, total);
        const auto reading = meter_.Read();
        view_.Update("Pulling " + model_, ProgressPercent(reading.done, reading.total),
                     SpeedDetail(reading));
        return 0;
    }
    // The meter starts afresh so that the speed and time left of the new attempt are not worked
    // out from samples of the failed one.
    int OnModelRetry(int attempt) override {
        meter_.Reset();
        view_.Line(RetryLine(attempt));
        return 0;
    }
    // Wakes the thread waiting in RunDeployment. The outcome is printed there, after the run's
    // thread has been joined, not from this callback.
    int OnFinished(int ok, int code) override {
        state_.Finish(ok, code);
        return 0;
    }

private:
    ProgressView& view_;
    RunState& state_;
    std::string model_;
    std::wstring remember_; // the folder to save once the run holds it; empty: none
    SpeedMeter meter_;
    // Atomic so that a step may be announced on one thread and read by a progress call on another.
    std::atomic<bool> server_{true};
};

// Listener of a pull outside a deployment. It needs no RunState, since Pull hands its result
// straight back to the caller.
class PullReporter : public ModelDownloadProgressEx {
public:
    explicit PullReporter(ProgressView& view) : view_(view) {}

    int OnModelProgress(const wchar_t* name, double completed, double total) override {
        meter_.Update(completed, total);
        const auto reading = meter_.Read();
        // A null name is shown as empty text, as building a wide string from a null pointer is
        // undefined.
        view_.Update("Pulling " + Narrow(name ? name : L""),
                     ProgressPercent(reading.done, reading.total), SpeedDetail(reading));
        return 0;
    }
    int OnModelRetry(int attempt) override {
        meter_.Reset();
        view_.Line(RetryLine(attempt));
        return 0;
    }

private:
    ProgressView& view_;
    SpeedMeter meter_;
};

} // namespace

// The path is worked out from its text and the current directory, so the parent need not exist and
// symbolic links are not resolved. "/opt/../srv/" becomes "/srv" with the fixed folder name below
// it. On false `folder` is left untouched.
bool InstallFolderBelow(const std::string& parent, std::string& folder) {
    // Through UTF-8 paths: a narrow path would be read in the system code page on Windows.
    std::error_code error;
    const std::filesystem::path given(std::u8string(parent.begin(), parent.end()));
    const std::filesystem::path absolute = std::filesystem::absolute(given, error);
    if (error || absolute.empty())
        return false;
    const std::u8string normal = absolute.lexically_normal().u8string();
    std::string text(normal.begin(), normal.end());
    // A root ("/", "C:\") keeps no separator of its own: one comes before the name.
    constexpr char kSeparator = static_cast<char>(platform::kPathSeparator);
    // Both separators are tested, as Windows accepts "/" too. "/srv/" and "/srv" thus give the
    // same folder, and "/" shrinks to an empty text that the next line turns into a path below the
    // root.
    while (!text.empty() && (text.back() == '/' || text.back() == kSeparator))
        text.pop_back();
    folder = text + kSeparator + "VoroDSAi";
    return true;
}

// The installer is declared before the view, the state and the reporter, so it would be destroyed
// after them. That is why Cancel is called on both ways out of the wait: the run's thread has to
// be joined while the objects it reports to still exist.
int RunDeployment(std::FILE* out, bool terminal, const std::wstring& remember) {
    StackInstaller installer;
    const std::vector<ModelEntry> entries = installer.Models().Entries();
    // The first catalogue entry is the model the messages name and the final check looks for.
    // Without it the command ends before a reporter is made or anything is started.
    if (entries.empty() || entries.front().name.empty()) {
        std::fprintf(out, "the model catalogue is missing or empty (%s)\n",
                     Narrow(GetProgramDataPath(kModelCatalogueFileName)).c_str());
        std::fprintf(out, "failed: nothing to deploy\n");
        return kExitIncomplete;
    }
    const std::string model = Narrow(entries.front().name);
    std::fprintf(out, "Deploying the model server, the chat client and %s into %s\n", model.c_str(),
                 Narrow(GetInstallDir()).c_str());
    std::fflush(out);

    ProgressView view(out, terminal);
    RunState state;
    DeployReporter reporter(view, state, model, remember);
    // The handler merely wakes this thread. The cancelling is done below, because it can block
    // while the run winds down.
    InterruptScope interrupt([&state] { state.Interrupt(); });
    if (!installer.Start(&reporter)) {
        view.Line("failed: the deployment could not be started");
        return kExitIncomplete;
    }
    if (state.Wait()) {
        view.Line("interrupted; stopping the deployment");
        installer.Cancel();
        view.Line("interrupted");
        return kExitInterrupted;
    }
    installer.Cancel(); // the run has ended; this only joins its thread

    // Wait returned false, so Finish has run and both values are final.
    const int ok = state.Ok();
    const int code = state.Code();
    if (ok) {
        view.Line("Model server:  " + Narrow(GetOllamaDir()));
        view.Line("Chat client:   " + Narrow(GetChatboxDir()));
        view.Line("Model store:   " + Narrow(GetOllamaModelsDir()) + " (" + model + ")");
        view.Line("done");
        return kExitDone;
    }
    // The holder of the folder is named on a line of its own, ahead of the failure line with the
    // code.
    if (code == kDeployFailedBusy)
        view.Line(Narrow(installer.BusyReason()));
    if (code != 0) {
        // The folder named in a disk space message: a pull fills the model store, the other steps
        // the install folder.
        const std::wstring folder =
            code == kDeployFailedPull ? GetOllamaModelsDir() : GetInstallDir();
        const std::wstring server = settings::ResourceServer();
        // Tested ahead of the recorded failure, so a refused server address is given as the cause
        // even when Failure has a text of its own.
        if (code == kDeployFailedDownload && !net::IsTrustedTransport(server + L"/")) {
            view.Line("failed (" + std::to_string(code) + "): " + StepName(code) +
                      ": the resource server " + Narrow(server) +
                      " is not an https address (plain http is taken only on this machine)");
            return ExitStatusForCode(code);
        }
        const DeployFailure failure = installer.Failure();
        // A recorded problem with a text takes precedence. Otherwise the line carries the disk
        // shortage if there was one, or just the code and its step.
        if (failure.problem != DeployProblem::None && !failure.detail.empty())
            view.Line(FailureLine(code) + ": " + Narrow(failure.detail));
        else
            view.Line(FailureLine(code, installer.SpaceShortage(), folder));
        return ExitStatusForCode(code);
    }
    // Reached with neither success nor a failure code: no step reported an error, yet the
    // deployment is incomplete. What is on the disk is looked at again to tell which parts are
    // absent.
    std::string missing;
    if (!IsOllamaInstalled())
        missing += " the model server";
    if (!IsChatboxInstalled())
        missing += " the chat client";
    if (!installer.IsFirstModelPresent())
        missing += " the model " + model;
    view.Line("failed: still missing after the installers ran:" + missing);
    return kExitIncomplete;
}

namespace {

// A command refused, before it changed anything, as another deployment holds the folder.
int RefuseBusy(const DeploymentLock& lock, std::FILE* out) {
    // Expects the lock whose Acquire has just failed, since the reason is read from it.
    std::fprintf(out, "%s\n%s\n", Narrow(lock.Reason()).c_str(),
                 FailureLine(kDeployFailedBusy).c_str());
    return ExitStatusForCode(kDeployFailedBusy);
}

// Whether `model` is in the catalogue; says so on `err` when it is not.
bool IsCatalogueModel(const ModelDownloadEx& models, const std::string& model, std::FILE* err) {
    if (models.Contains(cf::Utf8ToWide(model)))
        return true;
    std::fprintf(err, "pelorin-deploy: unknown model '%s'; see pelorin-deploy --list\n",
                 model.c_str());
    return false;
}

} // namespace

// The checks that change nothing come first: an unknown model, a missing server, a model already
// there. A model that is present is therefore reported as done even while another deployment holds
// the folder.
int RunModelPull(const std::string& model, std::FILE* out, std::FILE* err, bool terminal) {
    ModelDownloadEx models;
    const std::wstring name = cf::Utf8ToWide(model);
    if (!IsCatalogueModel(models, model, err))
        return kExitUsage;
    if (!IsOllamaInstalled()) {
        std::fprintf(out,
                     "the model server is not installed in %s; run pelorin-deploy without "
                     "--model first\n",
                     Narrow(GetInstallDir()).c_str());
        std::fprintf(out, "%s\n", FailureLine(kDeployFailedPull).c_str());
        return ExitStatusForCode(kDeployFailedPull);
    }
    if (models.IsPresent(name)) {
        std::fprintf(out, "%s is already present in %s\ndone\n", model.c_str(),
                     Narrow(GetOllamaModelsDir()).c_str());
        return kExitDone;
    }
    // Refused before anything changes while a deployment holds the folder.
    DeploymentLock lock;
    if (!lock.Acquire(GetInstallDir(), DeploymentLock::Use::Pull))
        return RefuseBusy(lock, out);
    // A model server started for this pull must store the model in the install folder.
    ApplyModelStoreSetting();
    std::fprintf(out, "Pulling %s into %s\n", model.c_str(), Narrow(GetOllamaModelsDir()).c_str());
    std::fflush(out);

    ProgressView view(out, terminal);
    PullReporter reporter(view);
    // Atomic because the handler may run on another thread while this one is blocked in Pull.
    std::atomic<bool> interrupted{false};
    bool ok = false;
    {
        // This thread is busy inside Pull, so the handler has to cancel by itself. The flag is set
        // before Cancel: once Pull returns because of it, the flag already tells an interrupt from
        // a failure.
        InterruptScope interrupt([&] {
            interrupted = true;
            models.Cancel();
        });
        // The enclosing block ends the interrupt scope right after the pull, so an interrupt that
        // arrives while the outcome is printed no longer reaches `models`.
        ok = models.Pull(name, &reporter, lock);
    }
    // Tested before `ok`, so an interrupt that came just as the pull completed still ends as
    // interrupted.
    if (interrupted) {
        view.Line("interrupted");
        return kExitInterrupted;
    }
    if (!ok) {
        view.Line(FailureLine(kDeployFailedPull, models.SpaceShortage(), GetOllamaModelsDir()));
        return ExitStatusForCode(kDeployFailedPull);
    }
    view.Line("done");
    return kExitDone;
}

// Takes no lock, so it can be used while a deployment is running. The state of the two programs is
// printed before the catalogue is judged, so a missing catalogue does not hide it.
int RunModelList(std::FILE* out) {
    ModelDownloadEx models;
    const std::vector<ModelEntry> entries = models.Entries();
    std::fprintf(out, "Install folder: %s\n", Narrow(GetInstallDir()).c_str());
    std::fprintf(out, "Model server:   %s\n", IsOllamaInstalled() ? "installed" : "not installed");
    std::fprintf(out, "Chat client:    %s\n", IsChatboxInstalled() ? "installed" : "not installed");
    if (entries.empty()) {
        std::fprintf(out, "the model catalogue is missing or empty (%s)\n",
                     Narrow(GetProgramDataPath(kModelCatalogueFileName)).c_str());
        return kExitIncomplete;
    }
    std::fprintf(out, "Models:\n");
    for (const ModelEntry& entry : entries) {
        // Size and tips are left out when empty. With size "4 GB" and tips "fast" an entry reads "
        // name  display, 4 GB [fast]  present".
        std::string line = "  " + Narrow(entry.name) + "  " + Narrow(entry.display);
        if (!entry.size.empty())
            line += ", " + Narrow(entry.size);
        if (!entry.tips.empty())
            line += " [" + Narrow(entry.tips) + "]";
        line += models.IsPresent(entry.name) ? "  present" : "  not present";
        std::fprintf(out, "%s\n", line.c_str());
        // A figure of 0 means the model does not need a graphics card; other figures are printed
        // as gigabytes.
        const std::string gpu = entry.gpu == 0 ? "GPU memory: none needed"
                                               : std::to_string(entry.gpu) + " GB GPU memory";
        std::fprintf(out, "      needs %d CPU cores, %d GB memory, %s\n", entry.cpu, entry.memory,
                     gpu.c_str());
    }
    return kExitDone;
}

// A model that is not there counts as removed. This is settled before the server and the lock are
// looked at, so repeating the command ends as done.
int RunModelRemove(const std::string& model, std::FILE* out, std::FILE* err) {
    ModelDownloadEx models;
    const std::wstring name = cf::Utf8ToWide(model);
    if (!IsCatalogueModel(models, model, err))
        return kExitUsage;
    if (!models.IsPresent(name)) {
        std::fprintf(out, "%s is not in %s\ndone\n", model.c_str(),
                     Narrow(GetOllamaModelsDir()).c_str());
        return kExitDone;
    }
    // The model is removed through the model server, so a stored model cannot be removed this way
    // when the server is gone.
    if (!IsOllamaInstalled()) {
        std::fprintf(out, "the model server is not installed in %s\n",
                     Narrow(GetInstallDir()).c_str());
        return kExitIncomplete;
    }
    // Taken in the same use as for a pull, and held until the function returns because Remove
    // works under it.
    DeploymentLock lock;
    if (!lock.Acquire(GetInstallDir(), DeploymentLock::Use::Pull))
        return RefuseBusy(lock, out);
    // Set before Remove, so that a server started for the removal would work on the store in the
    // install folder.
    ApplyModelStoreSetting();
    std::fprintf(out, "Removing %s from %s\n", model.c_str(), Narrow(GetOllamaModelsDir()).c_str());
    if (models.Remove(name, lock)) {
        std::fprintf(out, "done\n");
        return kExitDone;
    }
    std::fprintf(out, "failed: the model server did not remove %s\n", model.c_str());
    return kExitIncomplete;
}

int RunStartServer(std::FILE* out) {
    if (!IsOllamaInstalled()) {
        std::fprintf(out, "the model server is not installed in %s\n",
                     Narrow(GetInstallDir()).c_str());
        return kExitIncomplete;
    }
    ApplyModelStoreSetting();
    std::wstring why;
    // The way to start depends on how the server was installed: an unpacked one goes through
    // StartOwnModelServer, another through StartModelServerProcess. The two have separate wait
    // limits, and both are given `why` for the reason of a failure.
    const bool started =
        IsOllamaUnpacked()
            ? StartOwnModelServer(kOwnServerStartWaitMs, nullptr, &why)
            : StartModelServerProcess(ModelDownloadEx::kTrayStartWaitMs, nullptr, &why);
    if (!started) {
        std::fprintf(out, "%s: %s\n", FailureLine(kDeployFailedServerStart).c_str(),
                     Narrow(why).c_str());
        return ExitStatusForCode(kDeployFailedServerStart);
    }
    std::fprintf(out, "model server running on %s\n", Narrow(settings::ModelServer()).c_str());
    return kExitDone;
}

namespace {

// Applied separately to the address probe and to the fetch of the digest list, so a source with a
// list can use up both in turn.
constexpr long kProbeTimeoutSeconds = 30;

// One package's address and digest, as a person checking the shipped configuration wants them.
bool CheckSource(std::FILE* out, const wchar_t* section, const PackageSource& source) {
    std::fprintf(out, "[%s] %s\n", Narrow(section).c_str(),
                 Narrow(PackageKindName(source.kind)).c_str());
    if (source.kind == PackageKind::None) {
        std::fprintf(out, "  no build for this machine (%s)%s\n",
                     Narrow(platform::MachineName()).c_str(),
                     source.unknownKind.empty()
                         ? ""
                         : (" or unknown kind " + Narrow(source.unknownKind)).c_str());
        // A machine without a build is a valid outcome and holds. A kind that was not recognised
        // is an error in the configuration and does not.
        return source.unknownKind.empty();
    }
    // Collects the verdict instead of returning at the first problem, so that one run shows the
    // state of both the address and the digest.
    bool holds = true;
    net::ResourceProbe probe;
    const int result = net::ProbeResource(source.url, kProbeTimeoutSeconds, probe);
    std::fprintf(out, "  address  %s\n", Narrow(source.url).c_str());
    // A transfer error is reported in preference to the status, which says nothing when the
    // transfer failed. Only status 200 counts as an answer; a 206 or a 404 does not.
    if (result != 0 || probe.status != 200) {
        std::fprintf(out, "           does not answer (%s)\n",
                     result != 0 ? ("transfer error " + std::to_string(result)).c_str()
                                 : ("status " + std::to_string(probe.status)).c_str());
        holds = false;
    } else {
        std::string size =
            probe.length >= 0 ? FormatByteSize(static_cast<std::uint64_t>(probe.length)) + " (" +
                                    std::to_string(static_cast<long long>(probe.length)) + " bytes)"
                              : std::string("size not announced");
        std::fprintf(out, "           answers: %s\n", size.c_str());
        // Compared only when both sizes are known: 0 in the configuration means none was given, a
        // negative length that the server announced none. With 1000 configured and 1001 announced
        // the source does not hold.
        if (source.size > 0 && probe.length >= 0 &&
            static_cast<std::uint64_t>(probe.length) != source.size) {
            std::fprintf(out, "           the configuration says %llu bytes: it changed\n",
                         static_cast<unsigned long long>(source.size));
            holds = false;
        }
    }
    const std::wstring name = source.FileName(L"");
    // A digest given directly takes precedence, and the list is then not fetched. No digest is
    // computed here: the value is printed, not compared with the package's bytes.
    if (!source.sha256.empty()) {
        std::fprintf(out, "  digest   %s (given)\n", Narrow(source.sha256).c_str());
    } else if (!source.sha256List.empty()) {
        std::string list;
        const int fetched = net::FetchText(source.sha256List, kProbeTimeoutSeconds, 1 << 20, list);
        // Empty both when the list could not be fetched and when it has no line for the file;
        // `fetched` tells the two apart in the message below.
        const std::optional<std::wstring> digest =
            fetched == 0 ? FindListedDigest(list, name) : std::nullopt;
        if (digest) {
            std::fprintf(out, "  digest   %s (listed in %s)\n", Narrow(*digest).c_str(),
                         Narrow(source.sha256List).c_str());
        } else {
            std::fprintf(out, "  digest   unknown: %s %s\n", Narrow(source.sha256List).c_str(),
                         fetched == 0
                             ? ("has no line for " + Narrow(name)).c_str()
                             : ("could not be read (" + std::to_string(fetched) + ")").c_str());
            holds = false;
        }
    } else {
        // Leaves `holds` as it is, so a source without a digest still passes when its address
        // answers.
        std::fprintf(out, "  digest   none given: taken on TLS alone\n");
    }
    return holds;
}

// Removes a folder we made, when it is empty.
void RemoveIfEmpty(const std::wstring& folder) {
    // A missing or unreadable folder sets the error and is left alone.
    std::error_code error;
    if (std::filesystem::is_empty(cf::ToFsPath(folder), error) && !error)
        platform::RemoveFile(folder);
}

// The names in `folder` other than `kept`'s, the first few of them: "a, b, c and 2 more".
std::string OthersIn(const std::wstring& folder, const std::wstring& kept) {
    constexpr size_t kNamed = 3;
    const std::filesystem::path keptName = cf::ToFsPath(kept).filename();
    std::vector<std::string> names;
    std::error_code error;
    // A folder that is gone or cannot be read gives no entries and thus an empty text, which
    // RunRemove takes to mean that nothing of anyone else's is left.
    for (const auto& entry : std::filesystem::directory_iterator(cf::ToFsPath(folder), error)) {
        // Compared by the last part of the path, so `kept` has to lie directly in `folder`. An
        // empty `kept` leaves nothing out.
        if (kept.empty() || entry.path().filename() != keptName)
            names.push_back(Narrow(cf::FromFsPath(entry.path().filename())));
    }
    // Directory order is unspecified; sorting makes the names shown the same from run to run.
    std::sort(names.begin(), names.end());
    const size_t shown = std::min(names.size(), kNamed);
    std::string text;
    // " and " goes before the last name only when none is left over: three names give "a, b and
    // c", four give "a, b, c and 1 more".
    for (size_t i = 0; i < shown; ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    if (names.size() > shown)
        text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

} // namespace

int RunCheckSources(std::FILE* out) {
    // The server's copy is looked at, not kept: the next deployment refreshes its own.
    PackageConfig fetched;
    const bool refreshed = FetchPackageConfig(fetched);
    const PackageConfig& config = refreshed ? fetched : GetPackageConfig();
    std::fprintf(out, "Package configuration: %s\n",
                 refreshed ? "the resource server's copy"
                           : "the local copy (the resource server gave none)");
    PackageSource ollamaDefaults;
    ollamaDefaults.url = settings::ResourceServer() + L"/client/pelor/pkg/OllamaSetup.exe";
    PackageSource chatboxDefaults;
    chatboxDefaults.url = settings::ResourceServer() + L"/client/pelor/pkg/ChatboxSetup.exe";
    const std::wstring machine = platform::MachineName();
    bool holds =
        CheckSource(out, L"ollama", ReadPackageSource(config, L"ollama", ollamaDefaults, machine));
    // CheckSource stands on the left of the && on purpose: the other way round, a first source
    // that failed would keep the second from being checked and printed.
    holds = CheckSource(out, L"chatbox",
                        ReadPackageSource(config, L"chatbox", chatboxDefaults, machine)) &&
            holds;
    std::fprintf(out, "%s\n", holds ? "all sources hold" : "some sources do not hold");
    return holds ? kExitDone : kExitIncomplete;
}

// The order matters: lock, question, end of the running programs, traces outside the folder, the
// folder's own contents, and the lock file last. Without an install folder the traces outside are
// still cleared, with no lock and no question.
int RunRemove(bool keepModels, bool yes, bool remembered, std::FILE* in, std::FILE* out) {
    const std::wstring folder = GetInstallDir();
    // Nothing installed: there is no folder to lock or delete, and none is made for the lock.
    const bool installed = FolderExists(folder);
    DeploymentLock lock;
    if (installed && !lock.Acquire(folder))
        return RefuseBusy(lock, out);
    // Asked before anything goes, so a "no" leaves the deployment as it was.
    if (installed && !yes) {
        std::fprintf(out, "Remove the deployment and delete %s%s? [y/N] ", Narrow(folder).c_str(),
                     keepModels ? " (keeping the model store)" : ", models included");
        std::fflush(out);
        char answer[16] = {};
        // The first character decides: "y" and "Yes" agree, while an empty line or " y" declines.
        // End of input or a null stream also counts as no, so an unattended run does not delete by
        // default.
        const bool read = in != nullptr && std::fgets(answer, sizeof answer, in) != nullptr;
        if (!read || (answer[0] != 'y' && answer[0] != 'Y')) {
            // When nothing was read, no Enter has ended the prompt's line, so a line break is
            // printed first.
            std::fprintf(out, "%skept %s; nothing was removed\n", read ? "" : "\n",
                         Narrow(folder).c_str());
            return kExitIncomplete;
        }
    }
    // The chat client saves what it holds before its program goes.
    if (IsChatClientRunning()) {
        std::fprintf(out, "Asking the chat client to end\n");
        CloseChatClient();
    }
    // The server is stopped before its folder goes, as Windows refuses to delete the program file
    // of a running process.
    if (IsOllamaInstalled()) {
        std::fprintf(out, "Stopping the model server\n");
        StopModelServerProcesses();
    }
    // Another folder's removal leaves the remembered deployment's traces as they are.
    const std::vector<std::wstring> entries =
        remembered ? std::vector{ModelServerAutostartPath(), ChatClientMenuEntryPath()}
                   : std::vector<std::wstring>{};
    for (const std::wstring& entry : entries) {
        if (!platform::PathExists(entry))
            continue;
        if (RemoveOwnDesktopEntry(entry))
            std::fprintf(out, "Removed %s\n", Narrow(entry).c_str());
        else
            std::fprintf(out, "Left %s: it is not one of ours\n", Narrow(entry).c_str());
    }
    // The session variable, only while it still names our model store.
    const std::optional<std::wstring> recorded = platform::GetUserVariable(kModelStoreVariable);
    if (recorded && *recorded == GetOllamaModelsDir() &&
        platform::RemoveUserVariable(kModelStoreVariable))
        std::fprintf(out, "Removed %s from the session environment\n",
                     Narrow(kModelStoreVariable).c_str());
    if (remembered)
        settings::MoveModelServer(settings::ConfiguredModelServer(), L"");
    // Pictures the windows showed (the customer-service card) go with the program.
    const std::wstring imageCache = remembered ? GetImageCacheDir() : std::wstring();
    // The path is empty for a folder that is not the remembered one, which skips the removal. A
    // cache that cannot be deleted passes without a message and does not change the exit status.
    if (!imageCache.empty() && FolderExists(imageCache) && platform::RemoveTree(imageCache))
        std::fprintf(out, "Removed %s\n", Narrow(imageCache).c_str());

    // A folder that appeared meanwhile belongs to a deployment that has just begun.
    if (!installed) {
        std::fprintf(out, "done\n");
        return kExitDone;
    }
    // Only what the deployment made: the programs, the downloads, the model store, the leftovers
    // of cut-off placings and the lock. Anything else a person put there stays.
    std::vector<std::wstring> ours = {GetOllamaDir(), GetChatboxDir(), GetPackageDir()};
    // With keepModels the store stays out of the list, and its presence later keeps RemoveIfEmpty
    // from removing the folder.
    if (!keepModels)
        ours.push_back(GetOllamaModelsDir());
    std::error_code error;
    // The leftovers are gathered first and deleted in the loop below, because it is unspecified
    // whether a directory iterator notices entries removed during its walk.
    for (const auto& entry : std::filesystem::directory_iterator(cf::ToFsPath(folder), error)) {
        const std::wstring name = cf::FromFsPath(entry.path().filename());
        if (name.starts_with(L".Ollama.") || name.starts_with(L".Chatbox."))
            ours.push_back(cf::FromFsPath(entry.path()));
    }
    bool removed = true;
    // One path that cannot be removed does not stop the others. It is reported by name and turns
    // the final status into incomplete.
    for (const std::wstring& path : ours) {
        if (platform::PathExists(path) && !platform::RemoveTree(path)) {
            std::fprintf(out, "could not remove %s\n", Narrow(path).c_str());
            removed = false;
        }
    }
    // The lock is given up before its file is deleted, since Windows may refuse to delete a file
    // that is still open. The file in turn has to go before the folder can be found empty.
    lock = DeploymentLock();
    DeleteFileSilent(platform::JoinPath(folder, DeploymentLock::kFileName));
    RemoveIfEmpty(folder);
    const std::wstring named = keepModels ? folder + L" (model store kept)" : folder;
    // Returns before the remaining names are listed, so that parts of the deployment that could
    // not be deleted are not described as someone else's files.
    if (!removed) {
        std::fprintf(out, "Some of %s could not be removed\n", Narrow(named).c_str());
        return kExitIncomplete;
    }
    // The folder stays for what a person put there; it is not reported as gone.
    const std::string others = OthersIn(folder, keepModels ? GetOllamaModelsDir() : L"");
    // Files of others do not count as a failure: the folder is reported as kept and the command
    // still ends as done.
    if (!others.empty())
        std::fprintf(out, "Kept %s: it holds what the deployment did not make (%s)\ndone\n",
                     Narrow(named).c_str(), others.c_str());
    else
        std::fprintf(out, "Removed %s\ndone\n", Narrow(named).c_str());
    return kExitDone;
}
