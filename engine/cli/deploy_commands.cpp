#include "engine/cli/deploy_commands.h"

#include "engine/cli/progress_view.h"
#include "engine/client_config.h"
#include "engine/disk_space.h"
#include "engine/install_layout.h"
#include "engine/model_download.h"
#include "engine/net.h"
#include "engine/settings.h"
#include "engine/speed_meter.h"
#include "engine/stack_installer.h"
#include "platform/terminal.h"
#include "support/utf.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

std::string Narrow(const std::wstring& text) {
    return cf::WideToUtf8(text);
}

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
    if (!shortage)
        return FailureLine(code);
    return FailureLine(code) + ": not enough disk space in " + Narrow(folder) + " (" +
           DescribeShortage(*shortage) + ")";
}

// "1.50 MB/s, 1分5秒 left" from the meter's last sample; no time left once all is there.
std::string SpeedDetail(const SpeedMeter::Reading& reading) {
    std::string detail = Narrow(reading.speedText);
    const bool complete = reading.total > 0 && reading.done >= reading.total;
    const std::wstring left = complete ? std::wstring() : FormatTimeLeft(reading.secondsLeft);
    if (!left.empty())
        detail += (detail.empty() ? "" : ", ") + Narrow(left) + " left";
    return detail;
}

std::string RetryLine(int attempt) {
    return "the model server did not complete the pull; trying again (attempt " +
           std::to_string(attempt + 1) + " of " + std::to_string(ModelDownloadEx::kAttempts) + ")";
}

// Waits for the end of a run or an interrupt, whichever comes first.
class RunState {
public:
    void Finish(int ok, int code) {
        {
            std::lock_guard guard(lock_);
            finished_ = true;
            ok_ = ok;
            code_ = code;
        }
        changed_.notify_all();
    }
    void Interrupt() {
        {
            std::lock_guard guard(lock_);
            interrupted_ = true;
        }
        changed_.notify_all();
    }
    // True when interrupted.
    bool Wait() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [this] { return finished_ || interrupted_; });
        return interrupted_;
    }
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
    explicit InterruptScope(std::function<void()> handler) {
        platform::OnInterrupt(std::move(handler));
    }
    ~InterruptScope() { platform::OnInterrupt(nullptr); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

class DeployReporter : public StackInstallerProgress {
public:
    DeployReporter(ProgressView& view, RunState& state, std::string model)
        : view_(view), state_(state), model_(std::move(model)) {}

    int OnDownloadProgress(double done, double total) override {
        meter_.Update(done, total);
        const auto reading = meter_.Read();
        view_.Update("Downloading installers", ProgressPercent(reading.done, reading.total),
                     SpeedDetail(reading));
        return 0;
    }
    int OnInstallProgress(int elapsedMs, int estimateMs) override {
        // The first tick carries no estimate; by then only the model server's installer can be
        // running while the model server is still missing.
        const bool server = estimateMs == int(StackInstaller::kServerInstallEstimateMs) ||
                            (estimateMs == 0 && !IsOllamaInstalled());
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
    int OnModelRetry(int attempt) override {
        meter_.Reset();
        view_.Line(RetryLine(attempt));
        return 0;
    }
    int OnFinished(int ok, int code) override {
        state_.Finish(ok, code);
        return 0;
    }

private:
    ProgressView& view_;
    RunState& state_;
    std::string model_;
    SpeedMeter meter_;
};

class PullReporter : public ModelDownloadProgressEx {
public:
    explicit PullReporter(ProgressView& view) : view_(view) {}

    int OnModelProgress(const wchar_t* name, double completed, double total) override {
        meter_.Update(completed, total);
        const auto reading = meter_.Read();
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

bool SaveInstallParent(const std::string& parent, std::string& folder) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(parent, error);
    if (error || absolute.empty())
        return false;
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    folder = (text == "/" ? "" : text) + "/VoroDSAi";
    SaveInstallDir(cf::Utf8ToWide(folder));
    return true;
}

int RunDeployment(std::FILE* out, bool terminal) {
    StackInstaller installer;
    const std::vector<ModelEntry> entries = installer.Models().Entries();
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
    DeployReporter reporter(view, state, model);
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

    const int ok = state.Ok();
    const int code = state.Code();
    if (ok) {
        view.Line("Model server:  " + Narrow(GetOllamaDir()));
        view.Line("Chat client:   " + Narrow(GetChatboxDir()));
        view.Line("Model store:   " + Narrow(GetOllamaModelsDir()) + " (" + model + ")");
        view.Line("done");
        return kExitDone;
    }
    if (code == kDeployFailedBusy)
        view.Line(Narrow(installer.BusyReason()));
    if (code != 0) {
        const std::wstring folder =
            code == kDeployFailedPull ? GetOllamaModelsDir() : GetInstallDir();
        const std::wstring server = settings::ResourceServer();
        if (code == kDeployFailedDownload && !net::IsTrustedTransport(server + L"/")) {
            view.Line("failed (" + std::to_string(code) + "): " + StepName(code) +
                      ": the resource server " + Narrow(server) +
                      " is not an https address (plain http is taken only on this machine)");
            return ExitStatusForCode(code);
        }
        view.Line(FailureLine(code, installer.SpaceShortage(), folder));
        return ExitStatusForCode(code);
    }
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

int RunModelPull(const std::string& model, std::FILE* out, std::FILE* err, bool terminal) {
    ModelDownloadEx models;
    const std::wstring name = cf::Utf8ToWide(model);
    if (!models.Contains(name)) {
        std::fprintf(err, "pelorin-deploy: unknown model '%s'; see pelorin-deploy --list\n",
                     model.c_str());
        return kExitUsage;
    }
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
    // A model server started for this pull must store the model in the install folder.
    ApplyModelStoreSetting();
    std::fprintf(out, "Pulling %s into %s\n", model.c_str(), Narrow(GetOllamaModelsDir()).c_str());
    std::fflush(out);

    ProgressView view(out, terminal);
    PullReporter reporter(view);
    std::atomic<bool> interrupted{false};
    bool ok = false;
    {
        InterruptScope interrupt([&] {
            interrupted = true;
            models.Cancel();
        });
        ok = models.Pull(name, &reporter);
    }
    if (interrupted) {
        view.Line("interrupted");
        return kExitInterrupted;
    }
    if (!ok && models.IsBusy()) {
        view.Line(Narrow(models.BusyReason()));
        view.Line(FailureLine(kDeployFailedBusy));
        return ExitStatusForCode(kDeployFailedBusy);
    }
    if (!ok) {
        view.Line(FailureLine(kDeployFailedPull, models.SpaceShortage(), GetOllamaModelsDir()));
        return ExitStatusForCode(kDeployFailedPull);
    }
    view.Line("done");
    return kExitDone;
}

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
        std::string line = "  " + Narrow(entry.name) + "  " + Narrow(entry.display);
        if (!entry.size.empty())
            line += ", " + Narrow(entry.size);
        if (!entry.tips.empty())
            line += " [" + Narrow(entry.tips) + "]";
        line += models.IsPresent(entry.name) ? "  present" : "  not present";
        std::fprintf(out, "%s\n", line.c_str());
        const std::string gpu = entry.gpu == 0 ? "GPU memory: none needed"
                                               : std::to_string(entry.gpu) + " GB GPU memory";
        std::fprintf(out, "      needs %d CPU cores, %d GB memory, %s\n", entry.cpu, entry.memory,
                     gpu.c_str());
    }
    return kExitDone;
}
