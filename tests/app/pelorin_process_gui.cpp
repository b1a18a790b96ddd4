// The real program on an X server: a second start hands its command line to the first and ends
// with 0 without a window of its own; a termination signal ends the first one cleanly with 0.

#include "common/peers.h"
#include "common/test_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A started program, killed and reaped when the test leaves it running.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
            pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    // The exit status once it ended within `ms`; nothing while it runs.
    std::optional<int> WaitExit(int ms) {
        testenv::WaitUntil(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_)
                    status_ = status;
                return status_.has_value();
            },
            ms);
        if (!status_)
            return std::nullopt;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The number of visible X windows of a process; an open popup menu adds windows of its own.
int VisibleWindows(pid_t pid) {
    const std::string command =
        "/usr/bin/xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return -1;
    int lines = 0;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
        lines += c == '\n';
    ::pclose(out);
    return lines;
}

class PelorinProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X server";
    }
    // Lines the program logged as its command lines.
    std::vector<std::string> ParsedLines() {
        std::vector<std::string> lines;
        const auto text =
            testpeers::ReadWholeFile(user_.config() / "quillmoor/log/Pelorin.log.txt");
        if (!text)
            return lines;
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos)
                end = text->size();
            const std::string line = text->substr(start, end - start);
            const auto at = line.find("KApp::ParseCmdLine :");
            if (at != std::string::npos)
                lines.push_back(line.substr(at + 20));
            start = end + 1;
        }
        return lines;
    }

    testenv::IsolatedUser user_;
    testpeers::ProgramFolder program_;
    // Nothing the program does may leave this machine.
    testenv::ScopedEnv resources_{"PELORIN_RESOURCE_SERVER", "https://127.0.0.1:9"};
    testenv::ScopedEnv analytics_{"PELORIN_ANALYTICS_RECEIVER", "http://127.0.0.1:9/sync"};
    testenv::ScopedEnv models_{"PELORIN_MODEL_SERVER", "http://127.0.0.1:9"};
    testenv::ScopedEnv systemctl_{"PELORIN_SYSTEMCTL", ""};
    // No accessibility bus on the test's display (its bridge keeps what it allocates).
    testenv::ScopedEnv noAccessibility_{"NO_AT_BRIDGE", "1"};
};

TEST_F(PelorinProcessTest, SecondStartForwardsItsCommandLineAndEnds) {
    Child first({PELORIN_PROGRAM, "/from:3"});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(testenv::WaitUntil([&] { return ParsedLines().size() == 1; }, 20000));
    EXPECT_NE(ParsedLines()[0].find("/from:3"), std::string::npos);
    // The first instance listens once its application window exists, right after the log line.
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            return fs::exists(user_.root() / "run" /
                              "Pelorin_{D560550F-564F-4e56-B5E3-D29257C7D3AB}.sock");
        },
        20000));

    Child second({PELORIN_PROGRAM, "/open:2", "/from:4"});
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.WaitExit(20000), std::optional<int>(0));
    ASSERT_TRUE(testenv::WaitUntil([&] { return ParsedLines().size() == 2; }, 20000));
    EXPECT_NE(ParsedLines()[1].find("/open:2 /from:4"), std::string::npos) << ParsedLines()[1];
    EXPECT_FALSE(first.WaitExit(0));

    // A termination signal tears the first instance down like its exit item.
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(20000), std::optional<int>(0));
    EXPECT_FALSE(
        fs::exists(user_.root() / "run" / "Pelorin_{D560550F-564F-4e56-B5E3-D29257C7D3AB}.sock"));
}

TEST_F(PelorinProcessTest, SecondStartWithoutAFirstGivesUpAndEndsWithZero) {
    // Somebody else holds the instance lock but nobody listens: the forward times out.
    const fs::path lock =
        user_.root() / "run" / "Pelorin_{A15DC42C-12E7-4ac2-82B2-4A6B36E8E459}.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Child second({PELORIN_PROGRAM, "/open:2"});
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.WaitExit(20000), std::optional<int>(0));
    EXPECT_TRUE(ParsedLines().empty());
    ::close(fd);
}

// Started where there is no desktop, nobody could see or end it: it ends at once, with 0.
TEST_F(PelorinProcessTest, WithoutADisplayItEndsAtOnce) {
    testenv::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    testenv::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
    Child lonely({PELORIN_PROGRAM});
    ASSERT_TRUE(lonely.Started());
    EXPECT_EQ(lonely.WaitExit(20000), std::optional<int>(0));
    EXPECT_TRUE(ParsedLines().empty()) << "it never got as far as acting on its command line";
}

// Runs a helper program to its end; its exit status, or nothing when it did not end in time.
std::optional<int> RunTool(const std::vector<std::string>& argv) {
    Child tool(argv);
    if (!tool.Started())
        return std::nullopt;
    return tool.WaitExit(10000);
}

TEST_F(PelorinProcessTest, TheTrayMenusExitEndsTheProcessWithZero) {
    // A system tray of the test's own, top left, and no session bus: the icon embeds there.
    testenv::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    Child tray({"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false",
                "--expand", "false"});
    ASSERT_TRUE(tray.Started());
    Child app({PELORIN_PROGRAM});
    ASSERT_TRUE(app.Started());
    // The deploy window shows once the loading pass is over; the icon was added before it.
    ASSERT_TRUE(testenv::WaitUntil(
        [] {
            return RunTool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Pelorin"}) ==
                   std::optional<int>(0);
        },
        30000));
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            // Right click on the icon; the menu opens at the pointer; its last item is the exit.
            // The keys go to the menu only once it is there, which a busy machine can delay.
            const int before = VisibleWindows(app.Pid());
            if (RunTool({"/usr/bin/xdotool", "mousemove", "--sync", "16", "16", "click", "3"}) !=
                std::optional<int>(0))
                return false;
            if (!testenv::WaitUntil([&] { return VisibleWindows(app.Pid()) > before; }, 10000))
                return false;
            testenv::WaitUntil([] { return false; }, 300); // the menu takes the keyboard
            RunTool({"/usr/bin/xdotool", "key", "Up", "key", "Return"});
            return app.WaitExit(5000).has_value();
        },
        60000));
    EXPECT_EQ(app.WaitExit(0), std::optional<int>(0));
}

} // namespace
