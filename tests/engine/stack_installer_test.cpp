#include "engine/stack_installer.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "engine/disk_space.h"
#include "engine/deploy_lock.h"
#include "engine/file_digest.h"
#include "engine/install_layout.h"
#include "engine/package_config.h"
#include "engine/process_control.h"
#include "platform/proxy_resolver.h"
#include "support/bk_json.h"
#include "support/utf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kMarker[] = "manifests/registry.ollama.ai/library/deepseek-r1/1.5b";
constexpr char kOllamaRemote[] = "/client/pelor/pkg/OllamaSetup.exe";
constexpr char kChatboxRemote[] = "/client/pelor/pkg/ChatboxSetup.exe";
constexpr char kConfigRemote[] = "/client/pelor/config/linux/pelor_config.dat";

// Every report of a deployment, in order.
class Recorder : public StackInstallerProgress {
public:
    enum Kind { Download, Install, Model, Retry, Finished };
    struct Event {
        Kind kind;
        double a;
        double b;
    };

    int OnDownloadProgress(double done, double total) override {
        return Add({Download, done, total});
    }
    int OnInstallProgress(int elapsed, int estimate) override {
        return Add({Install, double(elapsed), double(estimate)});
    }
    int OnModelProgress(double completed, double total) override {
        return Add({Model, completed, total});
    }
    int OnModelRetry(int attempt) override { return Add({Retry, double(attempt), 0}); }
    int OnFinished(int ok, int code) override { return Add({Finished, double(ok), double(code)}); }

    std::vector<Event> Of(Kind kind) {
        std::lock_guard guard(lock_);
        std::vector<Event> out;
        for (const Event& e : events_)
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
    // Waits, with a bound that only catches a hang, until an event of the kind satisfies `test`.
    bool WaitFor(Kind kind, const std::function<bool(const Event&)>& test = nullptr) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, 120s, [&] {
            for (const Event& e : events_)
                if (e.kind == kind && (!test || test(e)))
                    return true;
            return false;
        });
    }
    // The (ok, code) of the one final report.
    std::pair<int, int> Result() {
        if (!WaitFor(Finished))
            return {-1, -1};
        const auto finished = Of(Finished);
        EXPECT_EQ(finished.size(), 1u);
        return {int(finished[0].a), int(finished[0].b)};
    }

private:
    int Add(Event e) {
        {
            std::lock_guard guard(lock_);
            events_.push_back(e);
        }
        changed_.notify_all();
        return 0;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

struct InstallerRun {
    std::string installer;
    std::vector<std::string> argv;
};

class DeployTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs_ = user_.root() / "logs";
        fs::create_directories(logs_);
        setupLog_ = std::make_unique<testenv::ScopedEnv>("PELORIN_FAKE_SETUP_LOG",
                                                         (logs_ / "setup.log").string());
        trayLog_ = std::make_unique<testenv::ScopedEnv>("PELORIN_FAKE_OLLAMA_APP_LOG",
                                                        (logs_ / "tray.log").string());
        install_ = user_.home() / "VoroDSAi";
    }
    void TearDown() override {
        // The tray program and the model server it started stay after a deployment, as they
        // would for a user; a test ends them.
        testpeers::KillProcessesUnder(install_);
    }

    // The stand-in servers. By default the model server is the test's own, and the install
    // folder's model store is a link to its store, so pulled models land where the deployment
    // looks for them. With `trayStartsServer`, only a port is reserved and the installed tray
    // program starts the model server itself, as on a user's machine.
    void StartPeers(bool trayStartsServer = false, bool proxy = false) {
        testpeers::PeersOptions options;
        options.modelServer = !trayStartsServer;
        options.proxy = proxy;
        peers_ = std::make_unique<testpeers::Peers>(options);
        ASSERT_TRUE(peers_->ok()) << peers_->error();
        program_ = std::make_unique<testpeers::ProgramFolder>(peers_.get());
        if (!trayStartsServer) {
            fs::create_directories(install_);
            fs::create_directory_symlink(peers_->modelsDir(), install_ / "ollama_models");
        }
        // The process-wide configuration may hold another test's copy.
        LoadPackageConfig(GetPackageConfig());
    }

    Recorder& Deploy(StackInstaller& installer, Recorder& recorder) {
        EXPECT_TRUE(installer.Start(&recorder));
        recorder.WaitFor(Recorder::Finished);
        EXPECT_TRUE(installer.Cancel()); // joins the finished thread
        return recorder;
    }
    Recorder& Deploy(StackInstaller& installer) { return Deploy(installer, recorder_); }
    std::pair<int, int> DeployOnce(Recorder& recorder) {
        StackInstaller installer;
        return Deploy(installer, recorder).Result();
    }
    std::pair<int, int> DeployOnce() { return DeployOnce(recorder_); }

    std::vector<InstallerRun> InstallerRuns() {
        std::vector<InstallerRun> runs;
        const auto text = testpeers::ReadWholeFile(logs_ / "setup.log");
        if (!text)
            return runs;
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos)
                end = text->size();
            cf::BkJson::Document line;
            if (line.Parse(cf::Utf8ToWide(text->substr(start, end - start)))) {
                InstallerRun run;
                run.installer = cf::WideToUtf8(line.Find(L"installer").GetString());
                const auto argv = line.Find(L"argv");
                for (int i = 0; i < argv.Size(); ++i)
                    run.argv.push_back(cf::WideToUtf8(argv.At(i).GetString()));
                runs.push_back(run);
            }
            start = end + 1;
        }
        return runs;
    }
    // The tray program is started without waiting for it; it logs its start a moment later.
    int TrayStarts(int expected) { return testpeers::LoggedLines(logs_ / "tray.log", expected); }
    // Resource server requests for the two installers (header-only and downloads).
    int InstallerRequests() {
        int count = 0;
        for (const auto& request : peers_->Requests())
            count += request.path.find("/pkg/") != std::string::npos ? 1 : 0;
        return count;
    }
    void ClearLogs() {
        ASSERT_TRUE(peers_->ClearLog());
        fs::remove(logs_ / "setup.log");
        fs::remove(logs_ / "tray.log");
    }
    void PublishConfig(const std::string& text) {
        ASSERT_TRUE(
            testpeers::PackDat(text, peers_->root() / fs::path(kConfigRemote).relative_path()));
    }
    std::string PeersBin(const char* name) {
        return (fs::path(PELORIN_PEERS_BIN_DIR) / name).string();
    }
    std::string Sha256Of(const std::string& path) {
        return cf::WideToUtf8(FileSha256Hex(cf::Utf8ToWide(path)));
    }
    // Programs of this test still running from the install folder, besides the model server's.
    bool InstallerRunning() {
        return IsProcessRunning(GetOllamaSetupPath()) || IsProcessRunning(GetChatboxSetupPath());
    }
    bool AnythingRunningFromInstall() {
        return InstallerRunning() || IsProcessRunning(GetOllamaAppExePath()) ||
               IsProcessRunning(GetOllamaExePath()) || IsProcessRunning(GetChatboxExePath());
    }
    bool ModelPresent() { return fs::is_regular_file(install_ / "ollama_models" / kMarker); }
    void PlaceInstallers() {
        fs::create_directories(install_ / "package");
        fs::copy_file(PeersBin("OllamaSetup.run"), install_ / "package/OllamaSetup.run");
        fs::copy_file(PeersBin("ChatboxSetup.run"), install_ / "package/ChatboxSetup.run");
    }

    testenv::IsolatedUser user_;
    fs::path logs_;
    fs::path install_;
    std::unique_ptr<testenv::ScopedEnv> setupLog_, trayLog_;
    std::unique_ptr<testpeers::Peers> peers_;
    std::unique_ptr<testpeers::ProgramFolder> program_;
    Recorder recorder_;
};

// ---- whole runs

TEST_F(DeployTest, FreshDeploymentPutsEverythingInPlace) {
    StartPeers();
    StackInstaller installer;
    EXPECT_FALSE(installer.IsFirstModelPresent());
    Deploy(installer);
    EXPECT_EQ(recorder_.Result(), std::make_pair(1, 0));

    EXPECT_TRUE(fs::is_regular_file(install_ / "package/OllamaSetup.run"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "package/ChatboxSetup.run"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "Ollama/ollama"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "Ollama/ollama-app"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "Chatbox/chatbox"));
    EXPECT_TRUE(ModelPresent());
    EXPECT_TRUE(installer.IsFirstModelPresent());
    EXPECT_FALSE(installer.IsRunning());
    EXPECT_FALSE(installer.IsInstalling());
    const char* models = std::getenv("OLLAMA_MODELS");
    ASSERT_NE(models, nullptr);
    EXPECT_EQ(fs::path(models), install_ / "ollama_models");

    // The installers ran silently into their folders, model server first.
    const auto runs = InstallerRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].installer, "OllamaSetup");
    EXPECT_EQ(runs[0].argv,
              (std::vector<std::string>{(install_ / "package/OllamaSetup.run").string(),
                                        "/verysilent", "/dir=" + (install_ / "Ollama").string()}));
    EXPECT_EQ(runs[1].installer, "ChatboxSetup");
    EXPECT_EQ(runs[1].argv,
              (std::vector<std::string>{(install_ / "package/ChatboxSetup.run").string(), "/S",
                                        "/D=" + (install_ / "Chatbox").string()}));

    // One combined download figure, rising to its fixed total.
    const auto downloads = recorder_.Of(Recorder::Download);
    ASSERT_GE(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].a, 0);
    EXPECT_EQ(downloads[0].b, 0);
    const double total = downloads.back().b;
    EXPECT_EQ(total, double(fs::file_size(PeersBin("OllamaSetup.run")) +
                            fs::file_size(PeersBin("ChatboxSetup.run"))));
    EXPECT_EQ(downloads.back().a, total);
    for (size_t i = 1; i < downloads.size(); ++i)
        EXPECT_LE(downloads[i - 1].a, downloads[i].a);

    // Installer ticks start at (0, 0) and run against the two estimates.
    const auto ticks = recorder_.Of(Recorder::Install);
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_EQ(ticks[0].a, 0);
    EXPECT_EQ(ticks[0].b, 0);
    for (const auto& tick : ticks)
        EXPECT_TRUE(tick.b == 0 || tick.b == 120000 || tick.b == 10000) << tick.b;

    const auto model = recorder_.Of(Recorder::Model);
    ASSERT_GE(model.size(), 2u);
    EXPECT_EQ(model[0].a, 0);
    EXPECT_GT(model.back().b, 0);
    EXPECT_TRUE(recorder_.Of(Recorder::Retry).empty());
}

TEST_F(DeployTest, InstalledTrayProgramStartsTheModelServer) {
    // The stand-in server is a script; run it with the interpreter itself rather than through a
    // version-manager shim, which can take seconds to start on a busy machine.
    std::string python;
    if (FILE* pipe = popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
        char line[4096] = {};
        if (fgets(line, sizeof line, pipe))
            python = std::string(line, strcspn(line, "\n"));
        pclose(pipe);
    }
    testenv::ScopedEnv interpreter("PELORIN_PYTHON", python.empty() ? "python3" : python);
    // The tray program brings the server up only after a while, as on a slow machine.
    testenv::ScopedEnv slow("PELORIN_FAKE_OLLAMA_APP_SERVER_DELAY_MS", "2000");
    StartPeers(true);
    EXPECT_EQ(DeployOnce(), std::make_pair(1, 0));
    EXPECT_FALSE(fs::is_symlink(install_ / "ollama_models"));
    EXPECT_TRUE(ModelPresent());
    // The first pull attempt waited for the server instead of being refused.
    EXPECT_TRUE(recorder_.Of(Recorder::Retry).empty());
    EXPECT_EQ(TrayStarts(1), 1);
}

TEST_F(DeployTest, EverythingInPlaceOnlyStartsTheTrayProgram) {
    StartPeers();
    ASSERT_EQ(DeployOnce(), std::make_pair(1, 0));
    testpeers::KillProcessesUnder(install_);
    ClearLogs();

    Recorder second;
    EXPECT_EQ(DeployOnce(second), std::make_pair(1, 0));
    EXPECT_EQ(InstallerRequests(), 0);
    EXPECT_TRUE(InstallerRuns().empty());
    EXPECT_TRUE(second.Of(Recorder::Download).empty());
    EXPECT_TRUE(second.Of(Recorder::Model).empty());
    EXPECT_EQ(TrayStarts(1), 1);
}

TEST_F(DeployTest, InstallersAlreadyDownloadedAreRunWithoutTransfer) {
    StartPeers();
    PlaceInstallers();
    EXPECT_EQ(DeployOnce(), std::make_pair(1, 0));
    EXPECT_EQ(InstallerRequests(), 0);
    EXPECT_EQ(InstallerRuns().size(), 2u);
    EXPECT_TRUE(recorder_.Of(Recorder::Download).empty());
}

TEST_F(DeployTest, InstallerWithoutTrayStartGetsTheTrayStartedBySequence) {
    StartPeers();
    testenv::ScopedEnv noStart("PELORIN_FAKE_OLLAMASETUP_START_APP", "0");
    EXPECT_EQ(DeployOnce(), std::make_pair(1, 0));
    EXPECT_EQ(TrayStarts(1), 1);
}

TEST_F(DeployTest, UnavailablePackageConfigurationFallsBackToBuiltIns) {
    StartPeers();
    ASSERT_TRUE(peers_->SetBehaviour(kConfigRemote, R"({"status": 404})"));
    EXPECT_EQ(DeployOnce(), std::make_pair(1, 0));
    const auto runs = InstallerRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv.at(1), "/verysilent");
    EXPECT_EQ(runs[1].argv.at(1), "/S");
    // The local copy stays, and no temporary file is left behind.
    EXPECT_FALSE(fs::exists(program_->DataFile("pelor_config.dat.tmp")));
}

TEST_F(DeployTest, PackageConfigurationReplacesUrlsAndArguments) {
    StartPeers();
    const std::string alternative = "/alt/pkg/OllamaSetup.exe";
    ASSERT_TRUE(
        peers_->Publish(alternative, *testpeers::ReadWholeFile(PeersBin("OllamaSetup.run"))));
    PublishConfig("[ollama]\npkg_url=" + peers_->resourceHttps() + alternative +
                  "\ninstall_cmd=/VERYSILENT /DIR=\"%s\"\n[chatbox]\ninstall_cmd=\n");
    EXPECT_EQ(DeployOnce(), std::make_pair(1, 0));
    bool alternativeUsed = false;
    for (const auto& request : peers_->Requests()) {
        EXPECT_NE(request.path, kOllamaRemote);
        alternativeUsed = alternativeUsed || request.path == alternative;
    }
    EXPECT_TRUE(alternativeUsed);
    const auto runs = InstallerRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv.at(1), "/VERYSILENT");
    EXPECT_EQ(runs[0].argv.at(2), "/DIR=" + (install_ / "Ollama").string());
    EXPECT_EQ(runs[1].argv.at(1), "/S"); // an empty value keeps the built-in template
}

TEST_F(DeployTest, MatchingDigestsLetTheInstallersRun) {
    StartPeers();
    PublishConfig("[ollama]\npkg_sha256=" + Sha256Of(PeersBin("OllamaSetup.run")) +
                  "\n[chatbox]\npkg_sha256=" + Sha256Of(PeersBin("ChatboxSetup.run")) + "\n");
    EXPECT_EQ(DeployOnce(), std::make_pair(1, 0));
    EXPECT_EQ(InstallerRuns().size(), 2u);
}

TEST_F(DeployTest, FolderWithSpacesAndQuotesStaysOneArgument) {
    const fs::path parent = user_.home() / "my \"odd\" folder";
    fs::create_directories(parent);
    SaveInstallDir(cf::Utf8ToWide((parent / "VoroDSAi").string()));
    install_ = parent / "VoroDSAi";
    StartPeers();
    EXPECT_EQ(DeployOnce(), std::make_pair(1, 0));
    const auto runs = InstallerRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv.at(2), "/dir=" + (install_ / "Ollama").string());
    EXPECT_TRUE(fs::is_regular_file(install_ / "Chatbox/chatbox"));
}

// ---- failures, each with its code, and the run after them

TEST_F(DeployTest, MissingInstallerOnServerFailsDownloadThenNextRunResumes) {
    StartPeers();
    ASSERT_TRUE(peers_->SetBehaviour(kOllamaRemote, R"({"status": 404})"));
    EXPECT_EQ(DeployOnce(), std::make_pair(0, 1001));
    EXPECT_TRUE(InstallerRuns().empty());
    EXPECT_FALSE(fs::exists(install_ / "package/OllamaSetup.run"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "package/ChatboxSetup.run")); // the first item

    ASSERT_TRUE(peers_->Control(R"({"clear": true, "clear_log": true})"));
    Recorder second;
    EXPECT_EQ(DeployOnce(second), std::make_pair(1, 0));
    for (const auto& request : peers_->Requests())
        EXPECT_NE(request.path, kChatboxRemote);
}

TEST_F(DeployTest, UnreachableResourceServerFailsDownload) {
    StartPeers();
    ASSERT_TRUE(peers_->SetBehaviour("*", R"({"status": 404})"));
    fs::remove(peers_->root() / fs::path(kOllamaRemote).relative_path());
    fs::remove(peers_->root() / fs::path(kChatboxRemote).relative_path());
    EXPECT_EQ(DeployOnce(), std::make_pair(0, 1001));
    EXPECT_TRUE(recorder_.Of(Recorder::Install).empty());
}

TEST_F(DeployTest, DiskWithoutRoomForTheInstallersFails1001BeforeAnyDownload) {
    StartPeers();
    std::wstring asked;
    ScopedFreeSpaceSource source([&](const std::wstring& path) {
        asked = path;
        return std::optional<std::uint64_t>(1000);
    });
    StackInstaller installer;
    Deploy(installer);
    EXPECT_EQ(recorder_.Result(), std::make_pair(0, 1001));
    EXPECT_EQ(asked, GetInstallDir());
    // The installers were sized, but not a byte of them fetched.
    for (const auto& request : peers_->Requests()) {
        if (request.path.find("/pkg/") != std::string::npos) {
            EXPECT_EQ(request.method, "HEAD") << request.path;
        }
    }
    EXPECT_FALSE(fs::exists(install_ / "package"));
    // Both installers and what they unpack.
    const std::uint64_t installers =
        fs::file_size(peers_->root() / "client/pelor/pkg/OllamaSetup.exe") +
        fs::file_size(peers_->root() / "client/pelor/pkg/ChatboxSetup.exe");
    const std::optional<DiskShortage> shortage = installer.SpaceShortage();
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->free, 1000u);
    EXPECT_EQ(shortage->needed,
              static_cast<std::uint64_t>(installers *
                                         (1 + StackInstaller::kInstalledSizePerInstallerByte)));
}

TEST_F(DeployTest, InstallersWaitingToRunNeedRoomForWhatTheyUnpack) {
    StartPeers();
    PlaceInstallers();
    ScopedFreeSpaceSource source(
        [](const std::wstring&) { return std::optional<std::uint64_t>(1000); });
    StackInstaller installer;
    Deploy(installer);
    EXPECT_EQ(recorder_.Result(), std::make_pair(0, 1001));
    EXPECT_TRUE(InstallerRuns().empty());
    ASSERT_TRUE(installer.SpaceShortage());
}

TEST_F(DeployTest, DiskWithoutRoomForTheModelFails1004) {
    StartPeers();
    // Room for everything but the model (the first catalogue model needs over a gigabyte).
    ScopedFreeSpaceSource source(
        [](const std::wstring&) { return std::optional<std::uint64_t>(512ull * 1024 * 1024); });
    StackInstaller installer;
    Deploy(installer);
    EXPECT_EQ(recorder_.Result(), std::make_pair(0, 1004));
    EXPECT_TRUE(IsOllamaInstalled());
    for (const auto& request : peers_->ModelRequests())
        EXPECT_NE(request.path, "/api/pull");
    const std::optional<DiskShortage> shortage = installer.SpaceShortage();
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->free, 512ull * 1024 * 1024);
    EXPECT_GT(shortage->needed, 1024ull * 1024 * 1024);

    // The next run with room clears the reason.
    ScopedFreeSpaceSource roomy(
        [](const std::wstring&) { return std::optional<std::uint64_t>(1ull << 40); });
    Recorder second;
    Deploy(installer, second);
    EXPECT_EQ(second.Result(), std::make_pair(1, 0));
    EXPECT_FALSE(installer.SpaceShortage());
}

TEST_F(DeployTest, InstallersThatCannotStartAreDeletedAndFetchedAgainNextTime) {
    struct Case {
        const char* remote;
        const char* local;
        const char* peer;
        int code;
    };
    const Case cases[] = {
        {kOllamaRemote, "package/OllamaSetup.run", "OllamaSetup.run", 1002},
        {kChatboxRemote, "package/ChatboxSetup.run", "ChatboxSetup.run", 1003},
    };
    StartPeers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        testpeers::KillProcessesUnder(install_);
        for (const char* folder : {"package", "Ollama", "Chatbox"})
            fs::remove_all(install_ / folder);
        ASSERT_TRUE(peers_->Publish(c.remote, std::string(4096, '\x7f')));
        Recorder failed;
        EXPECT_EQ(DeployOnce(failed), std::make_pair(0, c.code));
        EXPECT_FALSE(fs::exists(install_ / c.local)); // never run again as it is
        if (c.code == 1002) {
            EXPECT_FALSE(IsOllamaInstalled());
            EXPECT_FALSE(IsChatboxInstalled());
        } else {
            EXPECT_TRUE(IsOllamaInstalled());
            EXPECT_TRUE(ModelPresent());
            EXPECT_FALSE(IsChatboxInstalled());
        }

        const auto good = testpeers::ReadWholeFile(PeersBin(c.peer));
        ASSERT_TRUE(good);
        ASSERT_TRUE(peers_->Publish(c.remote, *good));
        ASSERT_TRUE(peers_->ClearLog());
        Recorder next;
        StackInstaller installer;
        Deploy(installer, next);
        EXPECT_EQ(next.Result(), std::make_pair(1, 0));
        int fetched = 0;
        for (const auto& request : peers_->Requests())
            fetched += request.method == "GET" && request.path == c.remote ? 1 : 0;
        EXPECT_EQ(fetched, 1) << "downloaded again";
    }
}

TEST_F(DeployTest, ASecondDeploymentIntoTheSameFolderIsRefusedAtOnce) {
    StartPeers();
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMASETUP_MODE", "hang");
    StackInstaller first;
    ASSERT_TRUE(first.Start(&recorder_));
    ASSERT_TRUE(recorder_.WaitFor(Recorder::Install));
    ASSERT_TRUE(testenv::WaitUntil([&] { return InstallerRunning(); }));
    const auto size = fs::file_size(install_ / "package/OllamaSetup.run");
    ASSERT_TRUE(peers_->ClearLog());

    Recorder refused;
    StackInstaller second;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Deploy(second, refused).Result(), std::make_pair(0, 1006));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // at once, not after the first
    EXPECT_EQ(second.BusyReason(), L"another deployment into " + install_.wstring() +
                                       L" is under way (process " + std::to_wstring(::getpid()) +
                                       L"); try again when it has finished");
    EXPECT_TRUE(peers_->Requests().empty());
    EXPECT_TRUE(refused.Of(Recorder::Download).empty());
    // The first one goes on undisturbed.
    EXPECT_TRUE(InstallerRunning());
    EXPECT_EQ(fs::file_size(install_ / "package/OllamaSetup.run"), size);
    EXPECT_TRUE(first.IsRunning());
    EXPECT_TRUE(first.BusyReason().empty());

    // A model pull into the folder is refused the same way, without a request.
    ModelDownloadEx models;
    fs::create_directories(install_ / "Ollama");
    for (const char* name : {"ollama", "ollama-app"})
        fs::copy_file(PeersBin(name), install_ / "Ollama" / name,
                      fs::copy_options::overwrite_existing);
    ASSERT_TRUE(peers_->ModelControl(R"({"clear_log": true})"));
    EXPECT_FALSE(models.Pull(L"deepseek-r1:1.5b", nullptr));
    EXPECT_TRUE(models.IsBusy());
    EXPECT_EQ(models.BusyReason(), second.BusyReason());
    EXPECT_TRUE(peers_->ModelRequests().empty());
    first.Cancel();

    // Once the first has ended, the folder is free again.
    Recorder later;
    EXPECT_EQ(DeployOnce(later), std::make_pair(1, 0));
    EXPECT_FALSE(models.Pull(L"no-such-model", nullptr));
    EXPECT_FALSE(models.IsBusy());
}

TEST_F(DeployTest, ServerInstallerWithWrongDigestIsDeletedAndNotRun) {
    StartPeers();
    PublishConfig("[ollama]\npkg_sha256=" + std::string(64, '0') + "\n");
    EXPECT_EQ(DeployOnce(), std::make_pair(0, 1002));
    EXPECT_TRUE(InstallerRuns().empty());
    EXPECT_FALSE(fs::exists(install_ / "package/OllamaSetup.run"));
    EXPECT_TRUE(recorder_.Of(Recorder::Install).empty());
}

TEST_F(DeployTest, ServerInstallerLeavingNothingFails1005) {
    StartPeers();
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMASETUP_MODE", "empty");
    EXPECT_EQ(DeployOnce(), std::make_pair(0, 1005));
    EXPECT_EQ(InstallerRuns().size(), 1u);
}

TEST_F(DeployTest, ServerInstallerWithoutTrayProgramFails1005) {
    StartPeers();
    testenv::ScopedEnv skip("PELORIN_FAKE_OLLAMASETUP_SKIP", "ollama-app");
    EXPECT_EQ(DeployOnce(), std::make_pair(0, 1005));
    EXPECT_TRUE(IsOllamaInstalled());
    EXPECT_FALSE(IsChatboxInstalled());
}

TEST_F(DeployTest, FailedPullFails1004AndNextRunResumesAtThePull) {
    StartPeers();
    ASSERT_TRUE(peers_->ModelControl(R"({"mode": "error"})"));
    EXPECT_EQ(DeployOnce(), std::make_pair(0, 1004));
    EXPECT_EQ(recorder_.Of(Recorder::Retry).size(), 2u);
    EXPECT_TRUE(IsOllamaInstalled());
    EXPECT_FALSE(IsChatboxInstalled()); // not installed in a run whose pull failed
    EXPECT_FALSE(ModelPresent());

    ASSERT_TRUE(peers_->ModelControl(R"({"reset": true})"));
    ClearLogs();
    Recorder second;
    EXPECT_EQ(DeployOnce(second), std::make_pair(1, 0));
    EXPECT_EQ(InstallerRequests(), 0);
    const auto runs = InstallerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].installer, "ChatboxSetup");
    EXPECT_TRUE(ModelPresent());
}

TEST_F(DeployTest, ChatInstallerWithWrongDigestIsDeletedAndNotRun) {
    StartPeers();
    PublishConfig("[chatbox]\npkg_sha256=" + Sha256Of(PeersBin("OllamaSetup.run")) + "\n");
    EXPECT_EQ(DeployOnce(), std::make_pair(0, 1003));
    const auto runs = InstallerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].installer, "OllamaSetup");
    EXPECT_FALSE(fs::exists(install_ / "package/ChatboxSetup.run"));
}

TEST_F(DeployTest, ChatInstallerLeavingNothingEndsWithoutCode) {
    StartPeers();
    testenv::ScopedEnv mode("PELORIN_FAKE_CHATBOXSETUP_MODE", "empty");
    EXPECT_EQ(DeployOnce(), std::make_pair(0, 0));
}

// ---- starting and cancelling

TEST_F(DeployTest, StartRefusesWhileRunningAndForEmptyCatalogue) {
    StartPeers();
    {
        StackInstaller empty(std::vector<ModelEntry>{});
        EXPECT_FALSE(empty.Start(&recorder_));
        EXPECT_FALSE(empty.IsFirstModelPresent());
        ModelEntry nameless;
        StackInstaller unnamed(std::vector<ModelEntry>{nameless});
        EXPECT_FALSE(unnamed.Start(&recorder_));
    }
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMASETUP_MODE", "hang");
    StackInstaller installer;
    ASSERT_TRUE(installer.Start(&recorder_));
    ASSERT_TRUE(recorder_.WaitFor(Recorder::Install));
    Recorder other;
    EXPECT_FALSE(installer.Start(&other));
    EXPECT_TRUE(installer.IsRunning());
    EXPECT_TRUE(installer.IsInstalling());
    installer.Cancel();
    EXPECT_TRUE(recorder_.Of(Recorder::Finished).size() == 1);
    EXPECT_TRUE(other.Of(Recorder::Finished).empty());
}

// Cancels once `ready` has been reported and checks that the run ended promptly with `code`,
// leaving no installer running.
void CancelAndCheck(StackInstaller& installer, Recorder& recorder, int code) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(installer.Cancel());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // catches a hang only
    EXPECT_FALSE(installer.IsRunning());
    EXPECT_FALSE(installer.IsInstalling());
    const auto finished = recorder.Of(Recorder::Finished);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].a, 0);
    EXPECT_EQ(finished[0].b, code);
}

TEST_F(DeployTest, CancelDuringDownload) {
    StartPeers();
    ASSERT_TRUE(peers_->SetBehaviour(kChatboxRemote, R"({"rate": 20000})"));
    StackInstaller installer;
    ASSERT_TRUE(installer.Start(&recorder_));
    ASSERT_TRUE(recorder_.WaitFor(Recorder::Download, [](auto& e) { return e.a > 0; }));
    CancelAndCheck(installer, recorder_, 1001);
    EXPECT_TRUE(InstallerRuns().empty());
    EXPECT_FALSE(AnythingRunningFromInstall());
    EXPECT_FALSE(fs::exists(install_ / "package/ChatboxSetup.run"));
}

TEST_F(DeployTest, CancelDuringInstallKillsTheInstaller) {
    StartPeers();
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMASETUP_MODE", "hang");
    StackInstaller installer;
    ASSERT_TRUE(installer.Start(&recorder_));
    ASSERT_TRUE(recorder_.WaitFor(Recorder::Install));
    for (int i = 0; i < 100 && !InstallerRunning(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(InstallerRunning());
    CancelAndCheck(installer, recorder_, 1002);
    EXPECT_FALSE(AnythingRunningFromInstall());
}

// Processes whose environment carries `mark`: everything a run started, whatever program it runs
// and wherever it was moved in the process tree. Zombies have no environment left.
int ProcessesMarked(const std::string& mark) {
    int count = 0;
    const std::string needle = std::string("PELORIN_TEST_RUN_MARK=") + mark;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto text = testpeers::ReadWholeFile(entry.path() / "environ");
        if (!text)
            continue;
        for (std::size_t at = 0; at < text->size();) {
            const std::size_t end = text->find('\0', at);
            const std::string_view item(text->data() + at,
                                        (end == std::string::npos ? text->size() : end) - at);
            if (item == needle) {
                ++count;
                break;
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
    return count;
}

TEST_F(DeployTest, CancelDuringInstallReturnsWithinTheBoundAndEndsEveryProcessOfTheRun) {
    struct Case {
        const char* name;
        std::string installer; // empty: the compiled stand-in, told to hang
        int processes;
    };
    const Case cases[] = {
        {"compiled stand-in", "", 1},
        {"script that sleeps", "#!/bin/sh\nsleep 300\n", 2},
        // One child waited for, and one that left its parent to be adopted elsewhere.
        {"script with children", "#!/bin/sh\nsleep 300 &\n(sleep 300 &)\nwait\n", 3},
    };
    StartPeers();
    PublishConfig("[ollama]\n"); // no digest: the scripts are not the announced installer
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMASETUP_MODE", "hang");
    const auto compiled = testpeers::ReadWholeFile(PeersBin("OllamaSetup.run"));
    ASSERT_TRUE(compiled);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(install_ / "package/OllamaSetup.run");
        ASSERT_TRUE(peers_->Publish(kOllamaRemote, c.installer.empty() ? *compiled : c.installer));
        const std::string mark = std::to_string(::getpid()) + "-" + std::to_string(round++);
        testenv::ScopedEnv marker("PELORIN_TEST_RUN_MARK", mark);

        Recorder recorder;
        StackInstaller installer;
        ASSERT_TRUE(installer.Start(&recorder));
        ASSERT_TRUE(testenv::WaitUntil(
            [&] {
                return !recorder.Of(Recorder::Install).empty() ||
                       !recorder.Of(Recorder::Finished).empty();
            },
            30000));
        ASSERT_TRUE(recorder.Of(Recorder::Finished).empty())
            << "ended before the install step: " << recorder.Of(Recorder::Finished)[0].b;
        ASSERT_TRUE(testenv::WaitUntil([&] { return ProcessesMarked(mark) >= c.processes; }))
            << ProcessesMarked(mark);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(installer.Cancel());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
        EXPECT_FALSE(installer.IsRunning());
        EXPECT_EQ(recorder.Result(), std::make_pair(0, 1002));
        EXPECT_TRUE(testenv::WaitUntil([&] { return ProcessesMarked(mark) == 0; }, 2000))
            << ProcessesMarked(mark) << " left";
        // A cancel says nothing against the installer: it stays for the next run.
        EXPECT_TRUE(fs::exists(install_ / "package/OllamaSetup.run"));
    }
}

TEST_F(DeployTest, CancelWhileWaitingForTheModelServerEndsPromptly) {
    StartPeers(/*trayStartsServer=*/true);
    testenv::ScopedEnv slow("PELORIN_FAKE_OLLAMA_APP_SERVER_DELAY_MS", "60000");
    StackInstaller installer;
    ASSERT_TRUE(installer.Start(&recorder_));
    ASSERT_TRUE(recorder_.WaitFor(Recorder::Model)); // the pull has begun: (0, 0)
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    installer.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
    EXPECT_EQ(recorder_.Result(), std::make_pair(0, 1004));
    EXPECT_TRUE(recorder_.Of(Recorder::Retry).empty());
}

TEST_F(DeployTest, CancelDuringPull) {
    StartPeers();
    ASSERT_TRUE(peers_->ModelControl(R"({"mode": "stall"})"));
    StackInstaller installer;
    ASSERT_TRUE(installer.Start(&recorder_));
    ASSERT_TRUE(recorder_.WaitFor(Recorder::Model, [](auto& e) { return e.b > 0; }));
    CancelAndCheck(installer, recorder_, 1004);
    EXPECT_TRUE(recorder_.Of(Recorder::Retry).empty());
    EXPECT_FALSE(InstallerRunning());
    EXPECT_FALSE(IsChatboxInstalled());
    // The model server that the deployment started keeps running, as after any deployment.
    EXPECT_TRUE(IsProcessRunning(GetOllamaAppExePath()));
}

TEST_F(DeployTest, CancelWithoutRunAndDestructionWhileRunning) {
    StartPeers();
    {
        StackInstaller idle;
        EXPECT_TRUE(idle.Cancel());
        EXPECT_FALSE(idle.IsRunning());
    }
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMASETUP_MODE", "hang");
    {
        StackInstaller installer;
        ASSERT_TRUE(installer.Start(&recorder_));
        ASSERT_TRUE(recorder_.WaitFor(Recorder::Install));
    } // the destructor cancels and waits
    EXPECT_FALSE(InstallerRunning());
}

// ---- proxies

// A desktop whose settings name one proxy for every address, recording what it was asked.
class FixedDesktopProxy : public platform::ProxyResolver {
public:
    explicit FixedDesktopProxy(std::string proxy) : proxy_(std::move(proxy)) {}
    std::vector<std::string> Lookup(const std::string& url) override {
        std::lock_guard guard(lock_);
        asked_.push_back(url);
        return {proxy_, "direct://"};
    }
    std::vector<std::string> Asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }

private:
    std::mutex lock_;
    std::string proxy_;
    std::vector<std::string> asked_;
};

enum class UserProxy { None, Environment, EnvironmentNoProxy, Desktop };

struct ProxyCase {
    const char* name;
    UserProxy user;
    bool refusing;     // the proxy answers every request with 403
    bool downloadsVia; // the resource server is reached through the proxy
};

class ProxyDeployTest : public DeployTest, public ::testing::WithParamInterface<ProxyCase> {
protected:
    // Whatever the machine running the tests has set must not leak into a case.
    testenv::ScopedEnv vars_[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                   {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                   {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                                   {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

TEST_P(ProxyDeployTest, DownloadsFollowTheUserProxyAndThePullNeverDoes) {
    const ProxyCase& c = GetParam();
    StartPeers(false, true);
    if (c.refusing) {
        ASSERT_TRUE(peers_->ProxyControl(R"({"mode": "refuse"})"));
    }
    std::vector<std::unique_ptr<testenv::ScopedEnv>> env;
    auto desktop = std::make_shared<FixedDesktopProxy>(peers_->proxy());
    struct ResolverReset {
        ~ResolverReset() { platform::SetProxyResolver(nullptr); }
    } resetResolver;
    switch (c.user) {
    case UserProxy::None:
        break;
    case UserProxy::EnvironmentNoProxy:
        env.push_back(std::make_unique<testenv::ScopedEnv>("no_proxy", "localhost,127.0.0.1"));
        [[fallthrough]];
    case UserProxy::Environment:
        for (const char* name : {"http_proxy", "https_proxy"})
            env.push_back(std::make_unique<testenv::ScopedEnv>(name, peers_->proxy()));
        break;
    case UserProxy::Desktop:
        platform::SetProxyResolver(desktop);
        break;
    }

    const std::pair<int, int> result = DeployOnce();
    EXPECT_EQ(result, c.refusing ? std::make_pair(0, 1001) : std::make_pair(1, 0));

    const std::string resourcePort =
        peers_->resourceHttps().substr(peers_->resourceHttps().rfind(':') + 1);
    const std::string modelPort = peers_->modelServer().substr(peers_->modelServer().rfind(':'));
    const auto proxied = peers_->ProxyRequests();
    size_t tunnels = 0;
    for (const auto& request : proxied) {
        const bool toModelServer = request.path == "127.0.0.1" + modelPort ||
                                   request.path.find(modelPort + "/") != std::string::npos;
        EXPECT_FALSE(toModelServer)
            << "the model server was asked through the proxy: " << request.path;
        if (request.method == "CONNECT" && request.path == "127.0.0.1:" + resourcePort)
            ++tunnels;
    }
    if (!c.downloadsVia) {
        EXPECT_TRUE(proxied.empty()) << proxied.size() << " requests went through the proxy";
    } else if (c.refusing) {
        EXPECT_GE(tunnels, 1u);
        for (const auto& request : proxied)
            EXPECT_EQ(request.outcome, "refused");
        EXPECT_EQ(InstallerRequests(), 0) << "an installer request went around the proxy";
    } else {
        // Every transfer opens a connection of its own, so each one through the proxy is one
        // tunnel, and each resource request must have come through one.
        size_t resourceRequests = 0;
        for (const auto& request : peers_->Requests())
            resourceRequests += request.path.rfind("/client/", 0) == 0 ? 1 : 0;
        EXPECT_GE(resourceRequests, 3u); // configuration, size query, downloads
        EXPECT_EQ(tunnels, resourceRequests);
    }

    if (!c.refusing) {
        // The pull reached the model server directly.
        size_t pulls = 0;
        for (const auto& request : peers_->ModelRequests())
            pulls += request.path == "/api/pull" ? 1 : 0;
        EXPECT_EQ(pulls, 1u);
        EXPECT_TRUE(ModelPresent());
    }
    if (c.user == UserProxy::Desktop) {
        // The desktop is asked per address, never about the model server.
        EXPECT_FALSE(desktop->Asked().empty());
        for (const std::string& url : desktop->Asked())
            EXPECT_EQ(url.find(modelPort + "/"), std::string::npos) << url;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyDeployTest,
    ::testing::Values(ProxyCase{"NoProxy", UserProxy::None, false, false},
                      ProxyCase{"Environment", UserProxy::Environment, false, true},
                      ProxyCase{"EnvironmentNoProxyNamesResourceHost",
                                UserProxy::EnvironmentNoProxy, false, false},
                      ProxyCase{"Desktop", UserProxy::Desktop, false, true},
                      ProxyCase{"RefusingEnvironmentProxy", UserProxy::Environment, true, true},
                      ProxyCase{"RefusingDesktopProxy", UserProxy::Desktop, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
