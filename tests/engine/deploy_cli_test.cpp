// pelorin-deploy as a script sees it: exit statuses, output, and what lands on disk. The program
// is run from the folder of this test program, where the build puts it.

#include "common/peers.h"
#include "common/test_env.h"
#include "engine/client_config.h"
#include "engine/deploy_lock.h"
#include "engine/install_layout.h"
#include "engine/model_download.h"
#include "engine/model_server_runner.h"
#include "engine/process_control.h"
#include "engine/settings.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/json_text.h"
#include "support/utf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr char kMarker[] = "manifests/registry.ollama.ai/library/deepseek-r1/1.5b";

fs::path DeployProgram() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "pelorin-deploy";
}

struct Outcome {
    int status = -1; // exit status; 128 + n for a signal; -1 when it had to be stopped
    std::string out;
    std::string err;

    std::string LastLine() const {
        std::string text = out;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const auto cut = text.find_last_of("\n\r");
        return cut == std::string::npos ? text : text.substr(cut + 1);
    }
};

// A running pelorin-deploy whose output is collected.
class Cli {
public:
    explicit Cli(const std::vector<std::string>& args, bool onTerminal = false) {
        std::vector<std::string> argv{DeployProgram().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);

        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (onTerminal) {
            if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0)
                return;
        } else if (pipe(out) != 0) {
            return;
        }
        if (pipe(err) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            for (int fd : {out[0], out[1], err[0], err[1], null})
                close(fd);
            execve(raw[0], raw.data(), environ);
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~Cli() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {outFd_, errFd_})
            if (fd >= 0)
                close(fd);
    }

    bool Started() const { return pid_ > 0; }
    int Pid() const { return pid_; }
    const std::string& OutSoFar() const { return outcome_.out; }

    // Reads output until `text` appears or the program ends; false on neither within the bound.
    bool WaitForOutput(const std::string& text, std::chrono::seconds bound = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (outcome_.out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Pump(100);
        }
        return true;
    }

    // Waits for the end (a bound that only catches a hang) and collects everything. The end is
    // the program's exit, not the end of its output: programs it started for the user (the
    // model server's tray program) may hold on to the same output.
    Outcome Finish(std::chrono::seconds bound = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "pelorin-deploy did not end; output:\n" << outcome_.out;
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            Pump(50);
        }
        while (Pump(0)) {
        }
        done_ = true;
        if (WIFEXITED(status))
            outcome_.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome_.status = 128 + WTERMSIG(status);
        return outcome_;
    }

private:
    // Reads what is there within `ms`; false when nothing more came (or both streams ended).
    bool Pump(int ms) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (outFd_ < 0 && errFd_ < 0)
            return false;
        if (poll(fds, 2, ms) <= 0)
            return false;
        bool got = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outcome_.out : outcome_.err).append(buffer, size_t(n));
                got = true;
            } else {
                close(fds[i].fd);
                (i == 0 ? outFd_ : errFd_) = -1;
            }
        }
        return got;
    }

    int pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool done_ = false;
    Outcome outcome_;
};

Outcome RunDeploy(const std::vector<std::string>& args) {
    Cli cli(args);
    EXPECT_TRUE(cli.Started());
    return cli.Finish();
}

// Every path below `root` with the time and a digest of its file's content, links not followed:
// what a command changed or wrote anew shows as a difference. Left out: lock files (taking a lock
// to find nothing to do changes nothing; an existing install folder's lock note names its last
// holder) and the desktop's settings cache in the runtime folder.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        const std::string name = path.lexically_relative(root).string();
        if (path.extension() == ".lock" || name.starts_with("run/dconf"))
            continue;
        std::string& content = paths[name];
        if (it->is_symlink()) {
            content = "link " + fs::read_symlink(path).string();
        } else if (it->is_regular_file()) {
            const std::string bytes = testpeers::ReadWholeFile(path).value_or("unreadable");
            content = std::to_string(bytes.size()) + " bytes, " +
                      std::to_string(std::hash<std::string>{}(bytes)) + ", written " +
                      std::to_string(it->last_write_time().time_since_epoch().count());
        } else {
            content = "folder";
        }
    }
    return paths;
}

// The saved install folder, read straight from the registry store.
std::optional<std::wstring> SavedInstallDir() {
    const auto value =
        platform::RegRead(platform::RegRoot::CurrentUser, kInstallDirKey, kInstallDirValue);
    return value ? std::optional(value->text) : std::nullopt;
}

// ---- usage

struct UsageCase {
    std::vector<std::string> args;
    const char* complaint;
};

class DeployUsageTest : public ::testing::TestWithParam<UsageCase> {
protected:
    testenv::IsolatedUser user_;
    testpeers::ProgramFolder program_;
};

TEST_P(DeployUsageTest, BadUsageExitsWith2AndExplains) {
    ASSERT_TRUE(fs::exists(DeployProgram())) << "build the target pelorin-deploy";
    const Outcome outcome = RunDeploy(GetParam().args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(GetParam().complaint), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("usage: pelorin-deploy"), std::string::npos);
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    EXPECT_FALSE(fs::exists(user_.home() / "VoroDSAi"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeployUsageTest,
    ::testing::Values(UsageCase{{"--frobnicate"}, "unknown argument: --frobnicate"},
                      UsageCase{{"extra"}, "unknown argument: extra"},
                      UsageCase{{"--dir"}, "--dir needs a value"},
                      UsageCase{{"--dir", ""}, "--dir needs a non-empty value"},
                      UsageCase{{"--dir=/a", "--dir=/b"}, "--dir given twice"},
                      UsageCase{{"--model"}, "--model needs a value"},
                      UsageCase{{"--model", "deepseek-r1:7b", "--list"}, "cannot be combined"}));

TEST(DeployHelpTest, HelpPrintsUsageAndSucceeds) {
    const Outcome outcome = RunDeploy({"--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out.rfind(
                  "usage: pelorin-deploy [--dir PARENT] [--model NAME | --remove-model NAME", 0),
              0u);
}

// ---- against the stand-ins

class DeployCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(DeployProgram())) << "build the target pelorin-deploy";
        ASSERT_TRUE(peers_.ok()) << peers_.error();
        install_ = user_.home() / "VoroDSAi";
        LinkModelStore(install_);
    }
    void TearDown() override { testpeers::KillProcessesUnder(install_); }

    // The install folder's model store is the emulator's, so pulled models land where the
    // deployment looks for them.
    void LinkModelStore(const fs::path& install) {
        fs::create_directories(install);
        fs::create_directory_symlink(peers_.modelsDir(), install / "ollama_models");
    }
    void InstallModelServer() {
        fs::create_directories(install_ / "Ollama");
        for (const char* name : {"ollama", "ollama-app"})
            fs::copy_file(fs::path(PELORIN_PEERS_BIN_DIR) / name, install_ / "Ollama" / name);
    }
    bool InstallerRunning() {
        return IsProcessRunning(GetOllamaSetupPath()) || IsProcessRunning(GetChatboxSetupPath());
    }

    testenv::IsolatedUser user_;
    testpeers::Peers peers_;
    testpeers::ProgramFolder program_{&peers_};
    fs::path install_;
};

TEST_F(DeployCliTest, DeploymentSucceedsWithStatus0) {
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.LastLine(), "done");
    EXPECT_TRUE(fs::is_regular_file(install_ / "Ollama/ollama"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "Chatbox/chatbox"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "ollama_models" / kMarker));
    // Plain lines for a log: each phase appears, nothing is redrawn in place.
    EXPECT_NE(outcome.out.find("Downloading installers  100.00%"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("Installing model server"), std::string::npos);
    EXPECT_NE(outcome.out.find("Pulling deepseek-r1:1.5b"), std::string::npos);
    EXPECT_NE(outcome.out.find("Installing chat client"), std::string::npos);
    EXPECT_EQ(outcome.out.find('\r'), std::string::npos);
}

TEST_F(DeployCliTest, TerminalGetsOneRedrawnLine) {
    Cli cli({}, true);
    const Outcome outcome = cli.Finish();
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_NE(outcome.out.find("\r\033[KDownloading installers"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\r\033[KPulling deepseek-r1:1.5b"), std::string::npos);
    EXPECT_EQ(outcome.LastLine(), "done");
}

TEST_F(DeployCliTest, DirHoldsForOneRunUntilADeploymentStartsThere) {
    // A look at another folder, and a deployment there that is refused, use the folder below the
    // parent without remembering it: the next log-in still starts the real deployment's server.
    const fs::path parent = user_.root() / "other place";
    const fs::path folder = parent / "VoroDSAi";
    fs::create_directories(folder / "ollama_models" / fs::path(kMarker).parent_path());
    std::ofstream(folder / "ollama_models" / kMarker) << "{}";
    Outcome outcome = RunDeploy({"--dir", parent.string() + "/", "--list"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("Install folder: " + folder.string() + "\n"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("deepseek-r1:1.5b  DeepSeek-R1 1.5B, 1.1GB [默认]  present"),
              std::string::npos)
        << outcome.out;

    DeploymentLock other;
    ASSERT_TRUE(other.Acquire(folder.wstring()));
    outcome = RunDeploy({"--dir", parent.string()});
    EXPECT_EQ(outcome.status, 16) << outcome.out;
    EXPECT_EQ(SavedInstallDir(), std::nullopt);
    EXPECT_EQ(GetInstallDir(), install_.wstring());
}

TEST_F(DeployCliTest, DirDeploysIntoTheNewFolderAndRemembersIt) {
    const fs::path parent = user_.root() / "apps";
    install_ = parent / "VoroDSAi";
    LinkModelStore(install_);
    const Outcome outcome = RunDeploy({"--dir=" + parent.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(fs::is_regular_file(install_ / "Chatbox/chatbox"));
    EXPECT_FALSE(fs::exists(user_.home() / "VoroDSAi/Chatbox"));
    EXPECT_EQ(SavedInstallDir(), install_.wstring());
}

TEST_F(DeployCliTest, ListShowsRequirementsAndPresence) {
    Outcome outcome = RunDeploy({"--list"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.out.find("Model server:   not installed"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("deepseek-r1:1.5b  DeepSeek-R1 1.5B, 1.1GB [默认]  not present"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("needs 4 CPU cores, 8 GB memory, GPU memory: none needed"),
              std::string::npos);
    EXPECT_NE(outcome.out.find("needs 32 CPU cores, 128 GB memory, 48 GB GPU memory"),
              std::string::npos);

    const fs::path marker = install_ / "ollama_models" / kMarker;
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << "{}";
    outcome = RunDeploy({"--list"});
    EXPECT_NE(outcome.out.find("deepseek-r1:1.5b  DeepSeek-R1 1.5B, 1.1GB [默认]  present"),
              std::string::npos)
        << outcome.out;
}

TEST_F(DeployCliTest, ModelPullsOneCatalogueModel) {
    InstallModelServer();
    Outcome outcome = RunDeploy({"--model", "deepseek-r1:7b"});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.LastLine(), "done");
    EXPECT_TRUE(fs::is_regular_file(install_ / "ollama_models/manifests/registry.ollama.ai/library/"
                                               "deepseek-r1/7b"));
    outcome = RunDeploy({"--model", "deepseek-r1:7b"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.out.find("already present"), std::string::npos);
}

TEST_F(DeployCliTest, ModelNeedsTheModelServerAndACatalogueName) {
    Outcome outcome = RunDeploy({"--model", "deepseek-r1:7b"});
    EXPECT_EQ(outcome.status, 14);
    EXPECT_NE(outcome.out.find("the model server is not installed"), std::string::npos);
    EXPECT_EQ(outcome.LastLine(), "failed (1004): model pull");
    outcome = RunDeploy({"--model", "no-such-model"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("unknown model 'no-such-model'"), std::string::npos);
}

// ---- a disk without room

// A small tmpfs mounted over a folder for the test's lifetime, so a disk really is full. Needs
// the right to mount (root); without it the test is skipped.
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, const char* size) : folder_(folder) {
        fs::create_directories(folder);
        const std::string options = std::string("size=") + size + ",mode=0755";
        mounted_ = mount("pelorin-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                         options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path folder_;
    bool mounted_ = false;
};

TEST_F(DeployCliTest, InstallFolderWithoutRoomIsExplainedInWords) {
    const fs::path parent = user_.root() / "small";
    SmallDisk disk(parent, "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    LinkModelStore(parent / "VoroDSAi");
    const Outcome outcome = RunDeploy({"--dir", parent.string()});
    EXPECT_EQ(outcome.status, 11) << outcome.out << outcome.err;
    const std::string line = outcome.LastLine();
    EXPECT_EQ(line.rfind("failed (1001): installer download: not enough disk space in " +
                             (parent / "VoroDSAi").string() + " (needs ",
                         0),
              0u)
        << line;
    // The deployment's lock file takes a block of the megabyte.
    EXPECT_TRUE(line.ends_with(" MB, 1.0 MB free)") || line.ends_with(" MB, 1020 KB free)"))
        << line;
    EXPECT_FALSE(fs::exists(parent / "VoroDSAi/package"));
}

TEST_F(DeployCliTest, ModelStoreWithoutRoomIsExplainedInWords) {
    InstallModelServer();
    fs::remove(install_ / "ollama_models");
    SmallDisk disk(install_ / "ollama_models", "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const Outcome outcome = RunDeploy({"--model", "deepseek-r1:7b"});
    EXPECT_EQ(outcome.status, 14) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.LastLine(), "failed (1004): model pull: not enough disk space in " +
                                      (install_ / "ollama_models").string() +
                                      " (needs 5.2 GB, 1.0 MB free)");
}

// ---- each failed step has its status

TEST_F(DeployCliTest, InstallerDownloadFailureExits11) {
    ASSERT_TRUE(peers_.SetBehaviour("/client/pelor/pkg/OllamaSetup.exe", R"({"status": 404})"));
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 11);
    EXPECT_EQ(outcome.LastLine(), "failed (1001): installer download");
}

TEST_F(DeployCliTest, PlainHttpResourceServerElsewhereIsRefusedWithItsReason) {
    // Nothing is sent: the address is refused before any connection (the name would not even
    // resolve here).
    testenv::ScopedEnv server("PELORIN_RESOURCE_SERVER", "http://resource.invalid");
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 11);
    EXPECT_EQ(outcome.LastLine(),
              "failed (1001): installer download: the resource server http://resource.invalid is "
              "not an https address (plain http is taken only on this machine)");
    EXPECT_TRUE(peers_.Requests().empty());
}

TEST_F(DeployCliTest, ServerInstallFailureExits12) {
    ASSERT_TRUE(peers_.Publish("/client/pelor/pkg/OllamaSetup.exe", std::string(4096, '\x7f')));
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 12);
    EXPECT_EQ(outcome.LastLine().rfind("failed (1002): model server install: the model server "
                                       "download ",
                                       0),
              0u)
        << outcome.LastLine();
    EXPECT_NE(outcome.LastLine().find("does not match its published digest"), std::string::npos);
}

TEST_F(DeployCliTest, ChatInstallFailureExits13) {
    ASSERT_TRUE(peers_.Publish("/client/pelor/pkg/ChatboxSetup.exe", std::string(4096, '\x7f')));
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 13);
    EXPECT_EQ(outcome.LastLine().rfind("failed (1003): chat client install: the chat client "
                                       "download ",
                                       0),
              0u)
        << outcome.LastLine();
}

TEST_F(DeployCliTest, PullFailureExits14) {
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "error"})"));
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 14);
    EXPECT_EQ(outcome.LastLine(), "failed (1004): model pull");
    EXPECT_NE(outcome.out.find("trying again (attempt 3 of 3)"), std::string::npos);
}

TEST_F(DeployCliTest, ServerStartFailureExits15) {
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMASETUP_MODE", "empty");
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 15);
    EXPECT_EQ(outcome.LastLine(), "failed (1005): model server start");
}

TEST_F(DeployCliTest, AnotherDeploymentIntoTheSameFolderExits16AndTouchesNothing) {
    // The other deployment is this test holding the folder's lock; the command is refused at
    // once, both for a whole deployment and for one more model.
    InstallModelServer();
    const fs::path marker = install_ / "ollama_models" / kMarker;
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << "{}";
    DeploymentLock other;
    ASSERT_TRUE(other.Acquire(install_.wstring()));
    const auto before = Snapshot(user_.root());
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--model", "deepseek-r1:7b"},
                                                 {"--remove-model", "deepseek-r1:1.5b"},
                                                 {"--remove", "--yes"}}) {
        SCOPED_TRACE(args.empty() ? "deploy" : args[0]);
        ASSERT_TRUE(peers_.ClearLog());
        ASSERT_TRUE(peers_.ModelControl(R"({"clear_log": true})"));
        const Outcome outcome = RunDeploy(args);
        EXPECT_EQ(outcome.status, 16) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.LastLine(), "failed (1006): install folder in use");
        EXPECT_NE(outcome.out.find("another deployment into " + install_.string() +
                                   " is under way (process " + std::to_string(::getpid()) + ")"),
                  std::string::npos)
            << outcome.out;
        EXPECT_TRUE(peers_.Requests().empty());
        EXPECT_TRUE(peers_.ModelRequests().empty());
        EXPECT_EQ(Snapshot(user_.root()), before);
    }
    EXPECT_TRUE(fs::exists(marker));
}

// ---- commands that look, and commands that find nothing to do

struct UntouchedCase {
    std::vector<std::string> args;
    int status;
    const char* lastLine;
};

void PrintTo(const UntouchedCase& c, std::ostream* os) {
    for (const std::string& arg : c.args)
        *os << arg << ' ';
}

class UntouchedTest : public DeployCliTest, public ::testing::WithParamInterface<UntouchedCase> {
protected:
    void SetUp() override {
        DeployCliTest::SetUp();
        fs::remove_all(install_); // nothing installed; the model store link goes, not its target
    }
};

TEST_P(UntouchedTest, CreatesNoFolderAndWritesNoValue) {
    const auto before = Snapshot(user_.root());
    const auto programBefore = Snapshot(program_.dir());
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args)
        args.push_back(arg == "ELSEWHERE" ? (user_.root() / "elsewhere").string() : arg);
    const Outcome outcome = RunDeploy(args);
    EXPECT_EQ(outcome.status, GetParam().status) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.LastLine(), GetParam().lastLine) << outcome.out;
    EXPECT_EQ(Snapshot(user_.root()), before) << outcome.out;
    EXPECT_EQ(Snapshot(program_.dir()), programBefore) << outcome.out;
    EXPECT_FALSE(fs::exists(install_));
    EXPECT_FALSE(fs::exists(user_.root() / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UntouchedTest,
    ::testing::Values(
        UntouchedCase{{"--list"}, 0, "      needs 32 CPU cores, 128 GB memory, 48 GB GPU memory"},
        UntouchedCase{{"--dir", "ELSEWHERE", "--list"},
                      0,
                      "      needs 32 CPU cores, 128 GB memory, 48 GB GPU memory"},
        UntouchedCase{{"--check-sources"}, 0, "all sources hold"},
        UntouchedCase{{"--model", "deepseek-r1:7b"}, 14, "failed (1004): model pull"},
        UntouchedCase{{"--remove-model", "deepseek-r1:7b"}, 0, "done"},
        UntouchedCase{{"--remove"}, 0, "done"},
        UntouchedCase{{"--dir", "ELSEWHERE", "--remove", "--yes"}, 0, "done"}));

// ---- removal

// A deployment in place: programs, a download, a model store of its own and the traces the
// deployment leaves outside the folder.
class RemoveTest : public DeployCliTest {
protected:
    void SetUp() override {
        DeployCliTest::SetUp();
        fs::remove_all(install_); // the model store link goes, not its target
    }
    void PlaceDeployment() {
        InstallModelServer();
        fs::create_directories(install_ / "Chatbox");
        std::ofstream(install_ / "Chatbox/chatbox") << "#!/bin/sh\n";
        fs::create_directories(install_ / "package");
        std::ofstream(install_ / "package/ChatboxSetup.run") << "setup";
        fs::create_directories(install_ / "ollama_models" / fs::path(kMarker).parent_path());
        std::ofstream(install_ / "ollama_models" / kMarker) << "{}";
        ASSERT_TRUE(
            platform::SetUserVariable(L"OLLAMA_MODELS", (install_ / "ollama_models").wstring()));
        const fs::path cache = user_.root() / "home/.cache/Pelorin/imagecache";
        fs::create_directories(cache);
        std::ofstream(cache / "0123456789abcdef0123456789abcdef.png") << "png";
        for (const fs::path& entry : Entries()) {
            fs::create_directories(entry.parent_path());
            std::ofstream(entry) << "[Desktop Entry]\nType=Application\nX-Pelorin-Deployed=true\n";
        }
    }
    std::vector<fs::path> Entries() const {
        return {user_.config() / "autostart/pelorin-model-server.desktop",
                user_.home() / ".local/share/applications/pelorin-chatbox.desktop"};
    }
};

TEST_F(RemoveTest, NoAnswerLeavesEverythingAsItWas) {
    PlaceDeployment();
    const auto before = Snapshot(user_.root());
    const Outcome outcome = RunDeploy({"--remove"}); // its input is empty: no "yes" comes
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_EQ(outcome.LastLine(), "kept " + install_.string() + "; nothing was removed");
    EXPECT_EQ(Snapshot(user_.root()), before) << outcome.out;
}

TEST_F(RemoveTest, AnotherFoldersRemovalLeavesTheRememberedDeploymentsEntries) {
    PlaceDeployment();
    const auto before = Snapshot(user_.root());
    const Outcome outcome =
        RunDeploy({"--dir", (user_.root() / "elsewhere").string(), "--remove", "--yes"});
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.LastLine(), "done");
    EXPECT_EQ(Snapshot(user_.root()), before) << outcome.out;
}

TEST_F(RemoveTest, AFolderHoldingAUsersFileIsReportedKept) {
    struct Case {
        bool keepModels;
        const char* own; // a file of the user's own in the folder, or none
        std::string report;
        bool folderStays;
    };
    const std::string folder = install_.string();
    for (const Case& c :
         {Case{false, nullptr, "Removed " + folder, false},
          Case{true, nullptr, "Removed " + folder + " (model store kept)", true},
          Case{false, "notes.txt",
               "Kept " + folder + ": it holds what the deployment did not make (notes.txt)", true},
          Case{true, "notes.txt",
               "Kept " + folder +
                   " (model store kept): it holds what the deployment did not make (notes.txt)",
               true}}) {
        SCOPED_TRACE(c.report);
        PlaceDeployment();
        if (c.own)
            std::ofstream(install_ / c.own) << "mine";
        std::vector<std::string> args{"--remove", "--yes"};
        if (c.keepModels)
            args.push_back("--keep-models");
        const Outcome outcome = RunDeploy(args);
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_NE(outcome.out.find("\n" + c.report + "\ndone\n"), std::string::npos) << outcome.out;
        EXPECT_EQ(fs::exists(install_), c.folderStays);
        for (const char* made : {"Ollama", "Chatbox", "package", ".pelorin-deploy.lock"})
            EXPECT_FALSE(fs::exists(install_ / made)) << made;
        EXPECT_EQ(fs::exists(install_ / "ollama_models" / kMarker), c.keepModels);
        EXPECT_TRUE(!c.own || fs::is_regular_file(install_ / c.own));
        EXPECT_FALSE(platform::GetUserVariable(L"OLLAMA_MODELS").has_value());
        EXPECT_FALSE(fs::exists(user_.root() / "home/.cache/Pelorin/imagecache"));
        for (const fs::path& entry : Entries())
            EXPECT_FALSE(fs::exists(entry)) << entry;
        fs::remove_all(install_);
    }
}

TEST_F(DeployCliTest, SomethingMissingWithoutFailedStepExits1) {
    testenv::ScopedEnv mode("PELORIN_FAKE_CHATBOXSETUP_MODE", "empty");
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.LastLine().find("still missing"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.LastLine().find("the chat client"), std::string::npos);
}

// ---- Ctrl-C

TEST_F(DeployCliTest, InterruptDuringInstallExits130AndLeavesNothingRunning) {
    testenv::ScopedEnv mode("PELORIN_FAKE_OLLAMASETUP_MODE", "hang");
    Cli cli({});
    ASSERT_TRUE(cli.WaitForOutput("Installing model server")) << cli.OutSoFar();
    for (int i = 0; i < 100 && !InstallerRunning(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(InstallerRunning());
    kill(cli.Pid(), SIGINT);
    const Outcome outcome = cli.Finish(10s);
    EXPECT_EQ(outcome.status, 130) << outcome.out;
    EXPECT_EQ(outcome.LastLine(), "interrupted");
    EXPECT_FALSE(InstallerRunning());
}

TEST_F(DeployCliTest, InterruptDuringDownloadExits130) {
    ASSERT_TRUE(peers_.SetBehaviour("/client/pelor/pkg/ChatboxSetup.exe", R"({"rate": 20000})"));
    Cli cli({});
    ASSERT_TRUE(cli.WaitForOutput("Downloading installers")) << cli.OutSoFar();
    kill(cli.Pid(), SIGINT);
    const Outcome outcome = cli.Finish(10s);
    EXPECT_EQ(outcome.status, 130) << outcome.out;
    EXPECT_FALSE(fs::exists(install_ / "package/ChatboxSetup.run"));
}

TEST_F(DeployCliTest, InterruptDuringModelPullExits130) {
    InstallModelServer();
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "stall"})"));
    Cli cli({"--model", "deepseek-r1:8b"});
    ASSERT_TRUE(cli.WaitForOutput("Pulling deepseek-r1:8b  25")) << cli.OutSoFar();
    kill(cli.Pid(), SIGTERM);
    const Outcome outcome = cli.Finish(10s);
    EXPECT_EQ(outcome.status, 130) << outcome.out;
    EXPECT_EQ(outcome.LastLine(), "interrupted");
}

} // namespace

// ---- through the user's proxy

class DeployThroughProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(DeployProgram())) << "build the target pelorin-deploy";
        ASSERT_TRUE(peers_->ok()) << peers_->error();
        install_ = user_.home() / "VoroDSAi";
        fs::create_directories(install_);
        fs::create_directory_symlink(peers_->modelsDir(), install_ / "ollama_models");
        // The log is on for this machine, so the run says which proxy it used.
        ASSERT_TRUE(platform::RegWriteDword(platform::RegRoot::LocalMachine, L"software\\quillmoor",
                                            L"enableLog", 1));
    }
    void TearDown() override { testpeers::KillProcessesUnder(install_); }

    static std::unique_ptr<testpeers::Peers> StartPeers() {
        testpeers::PeersOptions options;
        options.proxy = true;
        return std::make_unique<testpeers::Peers>(options);
    }
    std::string Log() {
        return testpeers::ReadWholeFile(user_.config() / "quillmoor/log/Pelorin.log.txt")
            .value_or("");
    }
    std::string Port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

    testenv::IsolatedUser user_;
    testenv::ScopedEnv noProxy_{"no_proxy", std::nullopt}, upperNoProxy_{"NO_PROXY", std::nullopt},
        allProxy_{"all_proxy", std::nullopt}, upperAllProxy_{"ALL_PROXY", std::nullopt};
    std::unique_ptr<testpeers::Peers> peers_ = StartPeers();
    testpeers::ProgramFolder program_{peers_.get()};
    fs::path install_;
};

TEST_F(DeployThroughProxyTest, WholeDeploymentWithTheUserProxySet) {
    testenv::ScopedEnv http("http_proxy", peers_->proxy());
    testenv::ScopedEnv https("https_proxy", peers_->proxy());
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.LastLine(), "done");
    EXPECT_TRUE(fs::is_regular_file(install_ / "ollama_models" / kMarker));

    // Installers and configuration came through the proxy; the model server was asked directly.
    int tunnels = 0;
    for (const auto& request : peers_->ProxyRequests()) {
        EXPECT_EQ(request.path.find(":" + Port(peers_->modelServer())), std::string::npos)
            << request.path;
        tunnels += request.path == "127.0.0.1:" + Port(peers_->resourceHttps()) ? 1 : 0;
    }
    EXPECT_GE(tunnels, 3);
    int pulls = 0;
    for (const auto& request : peers_->ModelRequests())
        pulls += request.path == "/api/pull" ? 1 : 0;
    EXPECT_EQ(pulls, 1);
    EXPECT_NE(Log().find("through proxy " + peers_->proxy() + " (environment)"), std::string::npos)
        << Log();
}

TEST_F(DeployThroughProxyTest, RefusingProxyFailsTheDownloadAndTheLogNamesIt) {
    ASSERT_TRUE(peers_->ProxyControl(R"({"mode": "refuse"})"));
    // With a password in the address, which the log must not repeat.
    const std::string proxy = peers_->proxy();
    const std::string withPassword = "http://ann:s3cret@" + proxy.substr(proxy.find("://") + 3);
    testenv::ScopedEnv https("https_proxy", withPassword);
    testenv::ScopedEnv http("http_proxy", std::nullopt);
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 11) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.LastLine(), "failed (1001): installer download");
    const std::string log = Log();
    EXPECT_NE(log.find("through proxy http://ann:***@127.0.0.1:" + Port(proxy) + " (environment)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    for (const auto& request : peers_->ProxyRequests())
        EXPECT_EQ(request.outcome, "refused");
}

// ---- the publishers' own Linux packages: an archive for the model server, an AppImage for the
// chat client, the server run by us

namespace {

testpeers::PeersOptions LinuxPackages() {
    testpeers::PeersOptions options;
    options.modelServer = false; // the unpacked server, started by the deployment, is the one
    options.packageKinds = "linux";
    return options;
}

std::string EnvironmentOf(int pid) {
    return testpeers::ReadWholeFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
}

bool DesktopFileValid(const fs::path& file) {
    const std::string command = "desktop-file-validate '" + file.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A plain listening socket: something that is not our model server holds the port.
class ForeignListener {
public:
    explicit ForeignListener(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(fd_, 64) == 0;
    }
    ~ForeignListener() { close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

int PortOf(const std::string& address) {
    return std::stoi(address.substr(address.find_last_of(':') + 1));
}

} // namespace

class LinuxPackagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(DeployProgram())) << "build the target pelorin-deploy";
        ASSERT_TRUE(peers_.ok()) << peers_.error();
        install_ = user_.home() / "VoroDSAi";
    }
    void TearDown() override { testpeers::KillProcessesUnder(install_); }

    fs::path Server() const { return install_ / "Ollama/bin/ollama"; }
    // The model server address the chat client's settings name.
    std::string ChatClientHost() const {
        const std::string config =
            testpeers::ReadWholeFile(user_.root() / "home/.config/xyz.chatboxapp.app/config.json")
                .value_or("");
        if (!cf::json_text::IsValid(config))
            return "";
        return cf::json_text::FindString(config, {"settings", "providers", "ollama", "apiHost"})
            .value_or("");
    }
    void PublishConfig(const std::string& text) {
        ASSERT_TRUE(
            testpeers::PackDat(text, peers_.root() / "client/pelor/config/linux/pelor_config.dat"));
    }
    std::string Remote(const std::string& name) const {
        return peers_.resourceHttps() + "/client/pelor/pkg/linux/" + name;
    }

    testenv::IsolatedUser user_;
    testpeers::Peers peers_{LinuxPackages()};
    testpeers::ProgramFolder program_{&peers_};
    fs::path install_;
};

TEST_F(LinuxPackagesTest, DeploysFromThePublishersPackagesRunsOurServerAndRemovesEverything) {
    const Outcome outcome = RunDeploy({});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(fs::is_regular_file(Server()));
    EXPECT_TRUE(fs::is_directory(install_ / "Ollama/lib/ollama"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "Chatbox/app/AppRun"));
    EXPECT_EQ(fs::status(install_ / "Chatbox/Chatbox.AppImage").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_TRUE(fs::is_regular_file(install_ / "ollama_models" / kMarker));
    // Nothing came from the setup programs' addresses.
    for (const auto& request : peers_.Requests())
        EXPECT_EQ(request.path.find("Setup.exe"), std::string::npos) << request.path;

    // Our server runs from the install folder with the model store in its environment.
    const auto servers = platform::FindProcessesByPath(Server().wstring());
    ASSERT_EQ(servers.size(), 1u);
    const std::string environment = EnvironmentOf(servers[0]);
    EXPECT_NE(environment.find("OLLAMA_MODELS=" + (install_ / "ollama_models").string() + '\0'),
              std::string::npos);
    EXPECT_NE(environment.find(std::string("OLLAMA_NOPRUNE=1") + '\0'), std::string::npos);

    // The scripted deployment is ready to use: settings, menu entry, log-in start.
    EXPECT_TRUE(IsChatboxConfigValid());
    const fs::path menu = user_.home() / ".local/share/applications/pelorin-chatbox.desktop";
    const fs::path autostart = user_.root() / "home/.config/autostart/pelorin-model-server.desktop";
    for (const fs::path& entry : {menu, autostart}) {
        ASSERT_TRUE(fs::is_regular_file(entry)) << entry;
        EXPECT_TRUE(DesktopFileValid(entry)) << entry;
    }
    EXPECT_NE(testpeers::ReadWholeFile(menu)->find(install_.string() + "/Chatbox/app/AppRun"),
              std::string::npos);

    // A second run finds everything in place and fetches nothing.
    ASSERT_TRUE(peers_.ClearLog());
    EXPECT_EQ(RunDeploy({}).status, 0);
    for (const auto& request : peers_.Requests())
        EXPECT_EQ(request.path.find("/pkg/"), std::string::npos) << request.path;

    // A picture the windows cached goes too; the rest of the user's cache stays.
    const fs::path cache = user_.root() / "home/.cache";
    fs::create_directories(cache / "Pelorin/imagecache");
    std::ofstream(cache / "Pelorin/imagecache/0123456789abcdef0123456789abcdef.png") << "png";
    std::ofstream(cache / "other.txt") << "theirs";

    const Outcome removed = RunDeploy({"--remove", "--yes"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_FALSE(fs::exists(cache / "Pelorin/imagecache"));
    EXPECT_TRUE(fs::exists(cache / "other.txt"));
    EXPECT_FALSE(fs::exists(install_));
    EXPECT_FALSE(fs::exists(menu));
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_TRUE(platform::FindProcessesByPath(Server().wstring()).empty());
    EXPECT_FALSE(platform::GetUserVariable(L"OLLAMA_MODELS").has_value());
}

TEST_F(LinuxPackagesTest, AnotherServerOnThePortMovesOursAndTheChatClientFollows) {
    ForeignListener foreign(PortOf(peers_.modelServer()));
    ASSERT_TRUE(foreign.ok());
    const Outcome outcome = RunDeploy({});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::wstring moved = settings::ModelServer();
    EXPECT_NE(cf::WideToUtf8(moved), peers_.modelServer());
    EXPECT_EQ(ChatClientHost(), cf::WideToUtf8(moved));
    EXPECT_TRUE(IsChatboxConfigValid());
}

TEST_F(LinuxPackagesTest, AtTheNextLogInTheChatClientFollowsOurServerBack) {
    {
        ForeignListener foreign(PortOf(peers_.modelServer()));
        ASSERT_TRUE(foreign.ok());
        ASSERT_EQ(RunDeploy({}).status, 0);
        ASSERT_EQ(ChatClientHost(), cf::WideToUtf8(settings::ModelServer()));
        ASSERT_NE(ChatClientHost(), peers_.modelServer());
    }
    // The session ends, and the other server is gone at the next one.
    ASSERT_TRUE(StopOwnModelServer(kOwnServerStopWaitMs));
    const Outcome started = RunDeploy({"--start-server"});
    ASSERT_EQ(started.status, 0) << started.out;
    EXPECT_EQ(cf::WideToUtf8(settings::ModelServer()), peers_.modelServer());
    EXPECT_EQ(ChatClientHost(), peers_.modelServer());
    EXPECT_TRUE(IsChatboxConfigValid());
}

TEST_F(LinuxPackagesTest, AStalledPullIsGivenUpAndTheRestartedServerFinishesIt) {
    ASSERT_EQ(RunDeploy({}).status, 0);
    ASSERT_TRUE(peers_.ModelControl(R"({"mode": "stall", "times": 1})"));
    ModelDownloadEx models;
    models.SetStallLimitMs(1500);
    EXPECT_TRUE(models.Pull(L"deepseek-r1:7b", nullptr));
    EXPECT_EQ(models.StalledAttempts(), 1);
}

TEST_F(LinuxPackagesTest, RemoveModelDeletesItThroughTheModelServer) {
    ASSERT_EQ(RunDeploy({}).status, 0);
    ASSERT_TRUE(fs::is_regular_file(install_ / "ollama_models" / kMarker));
    EXPECT_EQ(RunDeploy({"--remove-model", "deepseek-r1:7b"}).status, 0); // not there: nothing
    const Outcome removed = RunDeploy({"--remove-model", "deepseek-r1:1.5b"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_FALSE(fs::exists(install_ / "ollama_models" / kMarker));
    EXPECT_NE(RunDeploy({"--list"})
                  .out.find("deepseek-r1:1.5b  DeepSeek-R1 1.5B, 1.1GB [默认]  "
                            "not present"),
              std::string::npos);
    const Outcome unknown = RunDeploy({"--remove-model", "no-such-model"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown model"), std::string::npos);
}

TEST_F(LinuxPackagesTest, AnEarlierDownloadIsCheckedAgainstTheListBeforeItIsUnpacked) {
    std::string archive =
        testpeers::ReadWholeFile(fs::path(PELORIN_PEERS_BIN_DIR) / "ollama-linux-amd64.tar.zst")
            .value_or("");
    ASSERT_FALSE(archive.empty());
    archive.back() = char(archive.back() ^ 1);
    fs::create_directories(install_ / "package");
    std::ofstream(install_ / "package/ollama-linux-amd64.tar.zst", std::ios::binary) << archive;
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, 12) << outcome.out;
    EXPECT_NE(outcome.LastLine().find("does not match its published digest"), std::string::npos)
        << outcome.LastLine();
    EXPECT_FALSE(fs::exists(Server()));
}

struct RefusedCase {
    const char* name;
    std::string config; // "{pkg}" stands for the packages' folder; empty: the published one
    std::string remote;
    std::string bytes; // "{archive}" and "{half}": the stand-in archive with its last byte
                       // changed, and its first half
    int status;
    const char* reason;
};

class RefusedPackageTest : public LinuxPackagesTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPackageTest, FailsItsStepWithTheReasonAndRunsNothing) {
    const RefusedCase& c = GetParam();
    const std::string archive =
        testpeers::ReadWholeFile(fs::path(PELORIN_PEERS_BIN_DIR) / "ollama-linux-amd64.tar.zst")
            .value_or("");
    ASSERT_FALSE(archive.empty());
    auto expand = [&](std::string text) {
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{pkg}", Remote("")},
              {"{base}", peers_.resourceHttps()},
              {"{archive}", archive.substr(0, archive.size() - 1) + char(archive.back() ^ 1)},
              {"{half}", archive.substr(0, archive.size() / 2)}}) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        }
        return text;
    };
    if (!c.config.empty())
        PublishConfig(expand(c.config));
    ASSERT_TRUE(peers_.Publish(c.remote, expand(c.bytes)));
    const Outcome outcome = RunDeploy({});
    EXPECT_EQ(outcome.status, c.status) << outcome.out;
    EXPECT_NE(outcome.LastLine().find(c.reason), std::string::npos) << outcome.LastLine();
    // Nothing refused was run, and no server came up from a refused archive.
    EXPECT_TRUE(platform::FindProcessesUnder((install_ / "package").wstring()).empty());
    if (c.status != 13) {
        EXPECT_TRUE(platform::FindProcessesByPath(Server().wstring()).empty());
    }
}

constexpr char kNoDigests[] = "[ollama]\nkind=archive\npkg_url={pkg}ollama-linux-amd64.tar.zst\n"
                              "[chatbox]\nkind=appimage\n"
                              "pkg_url={pkg}Chatbox-1.18.4-x86_64.AppImage\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPackageTest,
    ::testing::Values(
        RefusedCase{"checksum_mismatch", "", "/client/pelor/pkg/linux/ollama-linux-amd64.tar.zst",
                    "{archive}", 12, "does not match its published digest"},
        RefusedCase{"list_without_the_line", "", "/client/pelor/pkg/linux/sha256sum.txt",
                    std::string(64, 'a') + "  ./ollama-linux-amd64-rocm.tar.zst\n", 11,
                    "has no line for ollama-linux-amd64.tar.zst"},
        RefusedCase{"truncated_archive", kNoDigests,
                    "/client/pelor/pkg/linux/ollama-linux-amd64.tar.zst", "{half}", 12,
                    "unpacking"},
        RefusedCase{"appimage_that_is_no_program", kNoDigests,
                    "/client/pelor/pkg/linux/Chatbox-1.18.4-x86_64.AppImage",
                    "#!/bin/sh\necho hi\n", 13, "is not a program for this system"},
        RefusedCase{"windows_setup_program", "[ollama]\npkg_url={base}/w/OllamaSetup.exe\n",
                    "/w/OllamaSetup.exe", "MZ" + std::string(4096, '\x90'), 12,
                    "is a Windows program"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });
