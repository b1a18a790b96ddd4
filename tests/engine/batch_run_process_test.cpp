#include "engine/batch_run_process.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "engine/process_control.h"
#include "support/utf.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

using testenv::WaitUntil;

using Tick = std::pair<int, int>;

// Ticks can arrive while another thread reads them, as when RunInBackground is used, so access to
// `ticks_` goes through `lock_`. The other two members are set once by the constructor and need no
// lock.
class TickRecorder : public BatchRunProcessCallback {
public:
    // Answers non-zero from the `stopAt`-th tick on (0: never); `onTick` runs on every tick.
    explicit TickRecorder(std::size_t stopAt = 0, std::function<void(std::size_t)> onTick = {})
        : stopAt_(stopAt), onTick_(std::move(onTick)) {}

    std::int32_t OnRunTick(int elapsedMs, int estimateMs) override {
        std::size_t count;
        {
            // The lock covers just the append and the count. `onTick_` runs after its release, so
            // a callback may call Ticks() without deadlocking on this non-recursive mutex.
            std::lock_guard guard(lock_);
            ticks_.emplace_back(elapsedMs, estimateMs);
            count = ticks_.size();
        }
        if (onTick_)
            onTick_(count);
        // With stopAt 3 the answers are 0, 0, 1. The comparison is >= so that a tick arriving
        // after the stop would be answered with 1 as well.
        return stopAt_ != 0 && count >= stopAt_ ? 1 : 0;
    }

    // Returns a copy taken under the lock, so callers can iterate over it while more ticks come
    // in.
    std::vector<Tick> Ticks() const {
        std::lock_guard guard(lock_);
        return ticks_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Tick> ticks_;
    std::size_t stopAt_;
    std::function<void(std::size_t)> onTick_;
};

class BatchRunProcessTest : public ::testing::Test {
protected:
    void TearDown() override { testpeers::KillProcessesUnder(dir_.path()); }

    // A copy of an installer stand-in below the test's folder.
    fs::path Installer(const std::string& name, const fs::path& folder = "package") const {
        const fs::path target = dir_.path() / folder / name;
        fs::create_directories(target.parent_path());
        // Overwriting lets a test ask for the same installer twice, as the loop over both ways to
        // cancel does.
        fs::copy_file(fs::path(PELORIN_PEERS_BIN_DIR) / name, target,
                      fs::copy_options::overwrite_existing);
        return target;
    }
    fs::path Folder(const std::string& name) const { return dir_.path() / name; }

    // Installer runs so far, from the stand-ins' log.
    int Runs() const {
        // Before the first installer has run there is no log; the stream then fails to open, the
        // loop body is skipped and the result is 0.
        std::ifstream log(dir_.path() / "setup.log");
        int lines = 0;
        for (std::string line; std::getline(log, line);)
            lines += line.empty() ? 0 : 1;
        return lines;
    }

    // Adds the chat client installer for `folder` with the usual template.
    void AddChatbox(BatchRunProcess& runner, const fs::path& setup, const fs::path& folder) {
        runner.AddItem(setup.wstring(), FormatInstallArguments(L"/S /D=\"%s\"", folder.wstring()));
    }
    void AddOllama(BatchRunProcess& runner, const fs::path& setup, const fs::path& folder) {
        runner.AddItem(setup.wstring(),
                       FormatInstallArguments(L"/verysilent /dir=\"%s\"", folder.wstring()));
    }

    // Must stay the first member: the initializer of `log_` calls dir_.path(), and members are
    // built in the order of their declaration.
    testenv::TempDir dir_;
    testenv::ScopedEnv log_{"PELORIN_FAKE_SETUP_LOG", (dir_.path() / "setup.log").string()};
    testenv::ScopedEnv noApp_{"PELORIN_FAKE_OLLAMASETUP_START_APP", "0"};
    testenv::ScopedEnv payload_{"PELORIN_PEERS_BIN", std::nullopt};
};

TEST(FormatInstallArgumentsTest, TheFolderStaysOneArgument) {
    struct Case {
        std::wstring templ, folder;
        std::vector<std::wstring> arguments;
    };
    // The expected values are separate arguments with the template's quotes already resolved: /S
    // /D="%s" with /a b gives two entries, /S and /D=/a b. The unquoted template /D=%s /S shows
    // that a space in the folder does not split the argument either.
    const Case cases[] = {
        {L"/S /D=\"%s\"", L"/home/u/VoroDSAi/Chatbox", {L"/S", L"/D=/home/u/VoroDSAi/Chatbox"}},
        {L"/verysilent /dir=\"%s\"", L"/a b/Ollama", {L"/verysilent", L"/dir=/a b/Ollama"}},
        // A quote in the folder cannot close the template's quotes and add switches.
        {L"/S /D=\"%s\"", L"/x\" /evil \"y", {L"/S", L"/D=/x\" /evil \"y"}},
        {L"/D=%s /S", L"/a b", {L"/D=/a b", L"/S"}},
        // Only the template's own "%s" is replaced; one in the folder stays as it is.
        {L"/D=\"%s\"", L"/x%s", {L"/D=/x%s"}},
        {L"/p=100%% /D=\"%s\"", L"/f", {L"/p=100%", L"/D=/f"}},
        {L"/S", L"/f", {L"/S"}},
        {L"", L"/f", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cf::WideToUtf8(c.templ + L" | " + c.folder));
        EXPECT_EQ(FormatInstallArguments(c.templ, c.folder), c.arguments);
    }
}

TEST_F(BatchRunProcessTest, EmptyListIsDoneAtOnceWithoutTicks) {
    BatchRunProcess runner;
    TickRecorder ticks;
    EXPECT_TRUE(runner.Run(120000, &ticks));
    EXPECT_TRUE(ticks.Ticks().empty());
    EXPECT_TRUE(runner.IsIdle());
}

TEST_F(BatchRunProcessTest, TicksFollowTheInstallerUntilItEnds) {
    testenv::ScopedEnv delay("PELORIN_FAKE_OLLAMASETUP_DELAY_MS", "1500");
    BatchRunProcess runner;
    AddOllama(runner, Installer("OllamaSetup.run"), Folder("Ollama"));
    TickRecorder ticks;
    ASSERT_TRUE(runner.Run(120000, &ticks));
    const std::vector<Tick> seen = ticks.Ticks();

    EXPECT_TRUE(fs::is_regular_file(Folder("Ollama") / "ollama"));
    EXPECT_TRUE(fs::is_regular_file(Folder("Ollama") / "ollama-app"));
    // An ideal run gives about 15 ticks (1500 / 100). The bounds of 6 and 40 leave room for a
    // loaded machine but still catch a ticker that hardly runs or does not pause.
    ASSERT_GE(seen.size(), 6u); // about one every 100 ms over 1.5 s
    EXPECT_LE(seen.size(), 40u);
    // The opening tick reports an estimate of 0, not 120000, which is why the loop below starts at
    // index 1.
    EXPECT_EQ(seen.front(), Tick(0, 0));
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, 120000);
        EXPECT_GE(seen[i].first, seen[i - 1].first);
    }
    EXPECT_GE(seen.back().first, 1000);
    EXPECT_LT(seen.back().first, 120000);

    // The ticks ended with the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The count is compared with the copy taken right after Run; 300 ms would fit about three more
    // ticks if the ticker were still going.
    EXPECT_EQ(ticks.Ticks().size(), seen.size());
    EXPECT_TRUE(runner.IsIdle());
}

TEST_F(BatchRunProcessTest, TicksStopAtTheEstimateWhileTheRunWaitsForTheInstaller) {
    testenv::ScopedEnv delay("PELORIN_FAKE_OLLAMASETUP_DELAY_MS", "1200");
    BatchRunProcess runner;
    AddOllama(runner, Installer("OllamaSetup.run"), Folder("Ollama"));
    TickRecorder ticks;
    ASSERT_TRUE(runner.Run(300, &ticks));

    // Back only after the installer placed its programs, long after the estimate.
    EXPECT_TRUE(fs::is_regular_file(Folder("Ollama") / "ollama"));
    const std::vector<Tick> seen = ticks.Ticks();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), Tick(0, 0));
    // With an estimate of 300 the expected sequence is roughly (0, 0), (100, 300), (200, 300); a
    // tick at 300 or later would fail the loop below. The limit of 6 leaves some slack for timing.
    EXPECT_LE(seen.size(), 6u); // (0, 0), then one per 100 ms until the estimate
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i].first, 300);
        EXPECT_EQ(seen[i].second, 300);
    }
}

TEST_F(BatchRunProcessTest, ANonZeroTickAnswerEndsTheTicksButNotTheRun) {
    testenv::ScopedEnv delay("PELORIN_FAKE_OLLAMASETUP_DELAY_MS", "800");
    BatchRunProcess runner;
    AddOllama(runner, Installer("OllamaSetup.run"), Folder("Ollama"));
    TickRecorder ticks(3);
    EXPECT_TRUE(runner.Run(120000, &ticks));
    // The installer needs 800 ms, long enough for about eight ticks, so exactly three shows that
    // the answer to the third one ended them.
    EXPECT_EQ(ticks.Ticks().size(), 3u);
    EXPECT_TRUE(fs::is_regular_file(Folder("Ollama") / "ollama"));
}

TEST_F(BatchRunProcessTest, AMissingInstallerEndsTheRunWithThePreviousResult) {
    struct Case {
        const char* name;
        std::vector<bool> present; // per item: does its installer file exist
        bool result;
        int runs;
    };
    // In "second missing" item 0 runs and sets the result to true, item 1 is absent and ends the
    // loop, and item 2 is not started: result true, one run. In "first missing" nothing has run
    // yet, so the result is still the initial false.
    const Case cases[] = {
        {"first missing", {false, true}, false, 0},
        {"second missing", {true, false, true}, true, 1},
        {"all present", {true, true}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs() counts every line in the log, so the log has to start empty for each case.
        fs::remove(dir_.path() / "setup.log");
        BatchRunProcess runner;
        for (std::size_t i = 0; i < c.present.size(); ++i) {
            // Gives each item its own folder, such as "first missing0", so that an installer
            // copied for one case cannot stand in for an absent one in another.
            const std::string tag = std::string(c.name) + std::to_string(i);
            const fs::path setup =
                c.present[i] ? Installer("ChatboxSetup.run", tag) : Folder(tag) / "absent.run";
            AddChatbox(runner, setup, Folder(tag) / "Chatbox");
        }
        TickRecorder ticks;
        EXPECT_EQ(runner.Run(10000, &ticks), c.result);
        EXPECT_EQ(Runs(), c.runs);
    }
}

TEST_F(BatchRunProcessTest, AnInstallerThatCannotStartEndsTheRunWithFalse) {
    const fs::path broken = Folder("package") / "ChatboxSetup.run";
    fs::create_directories(broken.parent_path());
    std::ofstream(broken) << "not a program";
    // The file exists but has no execute permission, so it gets past a check for a missing file
    // and fails at the start itself.
    fs::permissions(broken, fs::perms::owner_read | fs::perms::owner_write);

    BatchRunProcess runner;
    AddChatbox(runner, broken, Folder("one"));
    // A working installer behind the broken one: zero runs shows that the list is abandoned, not
    // continued with the next item.
    AddChatbox(runner, Installer("ChatboxSetup.run", "good"), Folder("two"));
    EXPECT_FALSE(runner.Run(10000, nullptr));
    EXPECT_EQ(Runs(), 0);
}

TEST_F(BatchRunProcessTest, ItemsAddedDuringARunAreIgnoredAndTheListIsClearedAfter) {
    testenv::ScopedEnv delay("PELORIN_FAKE_CHATBOXSETUP_DELAY_MS", "300");
    BatchRunProcess runner;
    const fs::path setup = Installer("ChatboxSetup.run");
    AddChatbox(runner, setup, Folder("one"));
    // Starts as true so that the check below also fails if the callback never ran.
    bool secondRun = true;
    TickRecorder ticks(0, [&](std::size_t count) {
        // Acting on the first tick alone keeps the nested AddItem and Run to one attempt while the
        // outer Run is still busy.
        if (count != 1)
            return;
        AddChatbox(runner, setup, Folder("late"));
        secondRun = runner.Run(10000, nullptr); // already running
    });
    EXPECT_TRUE(runner.Run(10000, &ticks));
    EXPECT_FALSE(secondRun);

    // True with the log still at one line means the list was empty: the finished item was cleared
    // and the late one was not queued.
    EXPECT_TRUE(runner.Run(10000, nullptr)); // nothing left to run
    EXPECT_EQ(Runs(), 1);
    EXPECT_FALSE(fs::exists(Folder("late")));
}

TEST_F(BatchRunProcessTest, AFolderWithSpacesAndQuotesGetsExactlyThatFolder) {
    const fs::path install = Folder("my \"odd\" folder %s");
    BatchRunProcess runner;
    // `install` is an absolute path, and path's operator/ lets an absolute right side replace the
    // left, so the copy lands in install / "package" and not in a nested path.
    AddChatbox(runner, Installer("ChatboxSetup.run", install / "package"), install / "Chatbox");
    AddOllama(runner, Installer("OllamaSetup.run", install / "package"), install / "Ollama");
    ASSERT_TRUE(runner.Run(10000, nullptr));

    EXPECT_TRUE(fs::is_regular_file(install / "Chatbox" / "chatbox"));
    EXPECT_TRUE(fs::is_regular_file(install / "Ollama" / "ollama"));
    // Nothing landed anywhere else.
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        top.insert(entry.path().filename().string());
    // An argument split at a space or quote, or a replaced "%s", would leave a folder with another
    // name here or in the set below.
    EXPECT_EQ(top, (std::set<std::string>{"my \"odd\" folder %s", "setup.log"}));
    std::set<std::string> inside;
    for (const auto& entry : fs::directory_iterator(install))
        inside.insert(entry.path().filename().string());
    EXPECT_EQ(inside, (std::set<std::string>{"Chatbox", "Ollama", "package"}));
}

// Runs `runner` on another thread; the future is ready when Run returned.
std::future<bool> RunInBackground(BatchRunProcess& runner, BatchRunProcessCallback* listener) {
    // std::launch::async forces a real thread; a deferred call would not start until get(). The
    // lambda holds `runner` by reference, so the runner must outlive the future.
    return std::async(std::launch::async,
                      [&runner, listener] { return runner.Run(120000, listener); });
}

TEST_F(BatchRunProcessTest, CancelDuringAHangingInstallerEndsTheRunPromptly) {
    // Cancel as the deployment does it (StopTicker, then KillAll), and KillAll alone.
    for (const bool stopTickerFirst : {true, false}) {
        SCOPED_TRACE(stopTickerFirst ? "StopTicker + KillAll" : "KillAll");
        fs::remove(dir_.path() / "setup.log");
        testenv::ScopedEnv hang("PELORIN_FAKE_OLLAMASETUP_MODE", "hang");
        const fs::path hanging = Installer("OllamaSetup.run");
        BatchRunProcess runner;
        AddOllama(runner, hanging, Folder("Ollama"));
        AddChatbox(runner, Installer("ChatboxSetup.run"), Folder("Chatbox"));
        TickRecorder ticks;
        // Declared after `runner` and `ticks` so that it is destroyed first. The destructor of a
        // future from std::async waits for the thread, which still uses both.
        std::future<bool> result = RunInBackground(runner, &ticks);
        // Running and past its start (it logs its run before it hangs).
        ASSERT_TRUE(WaitUntil([&] { return Runs() == 1; }));
        ASSERT_TRUE(IsProcessRunning(hanging.wstring()));

        if (stopTickerFirst)
            runner.StopTicker();
        runner.KillAll();
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Without this the future's destructor would wait for the hanging installer and block
            // the whole test program.
            KillProcessByPath(hanging.wstring()); // let the test end
            FAIL() << "Run did not return after KillAll";
        }
        EXPECT_FALSE(result.get());
        EXPECT_FALSE(IsProcessRunning(hanging.wstring()));
        EXPECT_EQ(Runs(), 1); // the chat client installer was not started
        EXPECT_FALSE(fs::exists(Folder("Chatbox")));
        const std::size_t tickCount = ticks.Ticks().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(ticks.Ticks().size(), tickCount);
        EXPECT_TRUE(runner.IsIdle());
    }
}

TEST_F(BatchRunProcessTest, StopTickerEndsTheTicksAndMarksTheRunStopped) {
    testenv::ScopedEnv delay("PELORIN_FAKE_OLLAMASETUP_DELAY_MS", "1000");
    BatchRunProcess runner;
    AddOllama(runner, Installer("OllamaSetup.run"), Folder("Ollama"));
    TickRecorder ticks;
    std::future<bool> result = RunInBackground(runner, &ticks);
    // Two ticks prove that the ticker is past its opening tick and running when it is stopped.
    ASSERT_TRUE(WaitUntil([&] { return ticks.Ticks().size() >= 2; }));

    runner.StopTicker(); // returns once the ticker has ended
    // Can be read without a pause because StopTicker has already waited for the ticker; the final
    // comparison then covers the rest of the installer's run.
    const std::size_t tickCount = ticks.Ticks().size();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get()); // the installer ran to its end, but the run was stopped
    EXPECT_TRUE(fs::is_regular_file(Folder("Ollama") / "ollama"));
    EXPECT_EQ(ticks.Ticks().size(), tickCount);
}

} // namespace
