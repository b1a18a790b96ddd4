/*
 * Checks how programs are started, waited for, looked up and stopped, using real processes. The
 * fixture copies small system programs into the test's own folder, so that a path or a unique name
 * picks out exactly the processes a test started. Most copies are of sleep and run for 30 seconds,
 * long enough to be found and stopped. Lookups by path and stops by path or name are then checked
 * against twins that differ only in their folder. TearDown ends whatever still runs before the
 * folders go.
 */
#include "engine/process_control.h"

#include "platform/folders.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "support/utf.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testenv::WaitUntil;

class ProcessControlTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (platform::Process& process : started_)
            process.Kill();
        // started_ knows only what Start launched. Programs launched through RunProcess, and
        // children of the shells, are reached by their place under the test's folder instead.
        testpeers::KillProcessesUnder(dir_.path());
        if (!outside_.empty()) {
            std::error_code error;
            fs::remove_all(outside_, error);
        }
    }

    // A name no other test's process has.
    std::string Unique(const std::string& prefix) const {
        // sizeof counts the terminating zero, so 14 - 1 = 13 characters are cut off: a folder
        // named pelorin-test-Ab12 turns "nap" into nap-Ab12. A folder name shorter than the prefix
        // would make substr throw.
        return prefix + "-" + dir_.path().filename().string().substr(sizeof("pelorin-test-") - 1);
    }

    // A copy of a system program at `relative` (below the test's folder).
    fs::path CopyOf(const fs::path& program, const fs::path& relative) const {
        const fs::path target = dir_.path() / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(program, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
        return target;
    }
    fs::path SleepCopy(const fs::path& relative) const { return CopyOf("/bin/sleep", relative); }

    // Gives 0 after a failed start, with the failure already recorded; an ASSERT cannot be used in
    // a function that returns a value. The id is read before the process is moved into started_,
    // which keeps it for TearDown.
    platform::ProcessId Start(const std::vector<std::wstring>& argv) {
        auto process = platform::StartProcess(argv);
        EXPECT_TRUE(process.has_value());
        if (!process)
            return 0;
        const platform::ProcessId id = process->Id();
        started_.push_back(std::move(*process));
        return id;
    }
    platform::ProcessId StartSleeping(const fs::path& program) {
        return Start({program.wstring(), L"30"});
    }

    testenv::TempDir dir_;
    fs::path outside_; // a folder beside the run's own
    std::vector<platform::Process> started_;
};

TEST(CommandLineTest, ProgramIsQuotedOrTheArgumentsStandAlone) {
    struct Case {
        std::wstring program, arguments, commandLine;
        std::vector<std::wstring> argv;
    };
    // With an empty program the argument text is the whole command line. Otherwise the program is
    // put in quotes and a space follows even when there are no arguments. In argv, quotes group
    // and vanish, so /D="/a b" becomes the one argument /D=/a b, while the program path is taken
    // whole with its own quotes.
    const Case cases[] = {
        {L"",
         L"taskkill /f /im \"Chatbox.exe\" /t",
         L"taskkill /f /im \"Chatbox.exe\" /t",
         {L"taskkill", L"/f", L"/im", L"Chatbox.exe", L"/t"}},
        {L"/opt/x/ollama-app", L"", L"\"/opt/x/ollama-app\" ", {L"/opt/x/ollama-app"}},
        {L"/p q/setup",
         L"/S /D=\"/a b\"",
         L"\"/p q/setup\" /S /D=\"/a b\"",
         {L"/p q/setup", L"/S", L"/D=/a b"}},
        // A quote in the program path cannot end the program name early.
        {L"/a \"b\" c/setup", L"/x", L"\"/a \"b\" c/setup\" /x", {L"/a \"b\" c/setup", L"/x"}},
        {L"", L"", L"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cf::WideToUtf8(c.program + L" | " + c.arguments));
        EXPECT_EQ(FormatCommandLine(c.program, c.arguments), c.commandLine);
        EXPECT_EQ(CommandArguments(c.program, c.arguments), c.argv);
    }
}

TEST_F(ProcessControlTest, RunProcessWaitsAsAsked) {
    const fs::path nap = SleepCopy(Unique("nap") + "/nap");

    // Without limit: back only once the program has ended.
    EXPECT_TRUE(RunProcess(nap.wstring(), L"0.2", kRunWaitForever, false));
    EXPECT_FALSE(IsProcessRunning(nap.wstring()));

    // A limited wait returns while the program still runs.
    EXPECT_TRUE(RunProcess(nap.wstring(), L"30", 100, false));
    EXPECT_TRUE(IsProcessRunning(nap.wstring()));
    // The lookup goes by path, so a sleeper left from the limited wait would also satisfy the last
    // check of this test.
    EXPECT_EQ(KillProcessByPath(nap.wstring()), kSOk);

    // No wait at all.
    EXPECT_TRUE(RunProcess(nap.wstring(), L"30", kRunNoWait, true));
    EXPECT_TRUE(IsProcessRunning(nap.wstring()));
}

TEST_F(ProcessControlTest, RunProcessIsFalseWhenNothingWasCreated) {
    const std::wstring missing = (dir_.path() / "missing").wstring();
    struct Case {
        std::wstring program, arguments;
    };
    const Case cases[] = {{missing, L""}, {L"", L""}, {L"", L"\"" + missing + L"\" a b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(cf::WideToUtf8(c.program + L" | " + c.arguments));
        EXPECT_FALSE(RunProcess(c.program, c.arguments, kRunWaitForever, false));
    }
    EXPECT_FALSE(RunProgram(L"", {L"a"}, kRunNoWait, false));
}

TEST_F(ProcessControlTest, ArgumentTextAloneIsTheWholeCommandLine) {
    // The chat client installer stand-in installs into the folder its /D= switch names.
    const fs::path setup =
        CopyOf(fs::path(PELORIN_PEERS_BIN_DIR) / "ChatboxSetup.run", "pack age/ChatboxSetup.run");
    // Both paths contain a space. The quotes around the whole /D= switch keep the folder in one
    // argument, and the unlimited wait is needed because the installed file is looked for right
    // after the call.
    const fs::path folder = dir_.path() / "chat client";
    const std::wstring commandLine =
        L"\"" + setup.wstring() + L"\" /S \"/D=" + folder.wstring() + L"\"";
    ASSERT_TRUE(RunProcess(L"", commandLine, kRunWaitForever, false));
    EXPECT_TRUE(fs::is_regular_file(folder / "chatbox"));
}

TEST_F(ProcessControlTest, ProgramPathWithSpacesAndQuotesRunsAsItIs) {
    const fs::path nap = SleepCopy("a \"b\" c/" + Unique("nap"));
    ASSERT_TRUE(RunProcess(nap.wstring(), L"30", kRunNoWait, false));
    EXPECT_TRUE(IsProcessRunning(nap.wstring()));
    EXPECT_TRUE(RunProgram(nap.wstring(), {L"0"}, kRunWaitForever, false));
}

TEST_F(ProcessControlTest, RunningMeansExactlyThisProgramFile) {
    const std::string name = Unique("nap");
    const fs::path running = SleepCopy("one/" + name);
    const fs::path copy = SleepCopy("two/" + name); // the same program in another folder
    StartSleeping(running);

    EXPECT_TRUE(IsProcessRunning(running.wstring()));
    EXPECT_FALSE(IsProcessRunning(copy.wstring()));
    EXPECT_FALSE(IsProcessRunning(L""));
    // Paths are compared exactly, as the file system here tells them apart by case.
    std::wstring otherCase = running.wstring();
    otherCase.replace(otherCase.size() - name.size(), 3, L"NAP");
    EXPECT_FALSE(IsProcessRunning(otherCase));
}

TEST_F(ProcessControlTest, PathsLongerThan260CharactersAreNeverRunning) {
    const std::string name = Unique("nap");
    for (const std::size_t length : {std::size_t{260}, std::size_t{261}}) {
        SCOPED_TRACE(length);
        // The 2 stands for the two slashes. With a folder path of 30 characters and a name of 8,
        // length 260 gives 260 - 30 - 8 - 2 = 220. A folder path too long for the sum would wrap
        // the unsigned result to a huge number, which the next check catches.
        const std::size_t pad = length - dir_.str().size() - name.size() - 2;
        ASSERT_LT(pad, 255u);
        const fs::path program = SleepCopy(std::string(pad, 'd') + "/" + name);
        ASSERT_EQ(program.wstring().size(), length);
        StartSleeping(program);
        // Once the platform lookup finds the process, a false from IsProcessRunning at 261
        // characters comes from the length and not from a program that is still starting.
        ASSERT_TRUE(
            WaitUntil([&] { return !platform::FindProcessesByPath(program.wstring()).empty(); }));
        EXPECT_EQ(IsProcessRunning(program.wstring()), length == 260);
    }
}

TEST_F(ProcessControlTest, ImagePathOfAProcess) {
    const fs::path nap = SleepCopy(Unique("nap") + "/nap");
    const platform::ProcessId pid = StartSleeping(nap);
    EXPECT_EQ(GetProcessImagePath(pid), nap.wstring());
    EXPECT_EQ(GetProcessImagePath(0), L"");
    EXPECT_EQ(GetProcessImagePath(-1), L"");
}

TEST_F(ProcessControlTest, KillByPathStopsEveryProcessOfThatFileOnly) {
    const std::string name = Unique("nap");
    const fs::path target = SleepCopy("one/" + name);
    const fs::path other = SleepCopy("two/" + name);

    EXPECT_EQ(KillProcessByPath(nullptr), kEInvalidArg);
    EXPECT_EQ(KillProcessByPath(target.wstring()), kEFail); // nothing runs it yet
    EXPECT_EQ(KillProcessByPath(L""), kEFail);

    StartSleeping(target);
    StartSleeping(target);
    StartSleeping(other);
    EXPECT_EQ(KillProcessByPath(target.wstring()), kSOk);
    // Polled, because success from KillProcessByPath is not taken here to mean that the processes
    // are already gone.
    EXPECT_TRUE(WaitUntil([&] { return !IsProcessRunning(target.wstring()); }));
    EXPECT_TRUE(IsProcessRunning(other.wstring()));
    EXPECT_EQ(KillProcessByPath(target.wstring().c_str()), kEFail);
}

TEST_F(ProcessControlTest, TaskKillStopsEveryProcessOfTheNameWithItsChildren) {
    const std::string name = Unique("shell");
    const fs::path shell = CopyOf("/bin/sh", "one/" + name);
    const fs::path twin = CopyOf("/bin/sh", "two/" + name);
    const fs::path child = SleepCopy(Unique("child") + "/child");
    // Each shell waits on a child that has another name.
    const std::wstring script = L"\"$0\" 30 & wait";
    // The argument after the script becomes $0, so each shell runs the child's path in the
    // background, and wait keeps the shell alive as its parent. Both children must be up before
    // the stop, or it could meet an incomplete tree.
    Start({shell.wstring(), L"-c", script, child.wstring()});
    Start({twin.wstring(), L"-c", script, child.wstring()});
    ASSERT_TRUE(
        WaitUntil([&] { return platform::FindProcessesByPath(child.wstring()).size() == 2; }));

    EXPECT_TRUE(TaskKill(cf::Utf8ToWide(name), 2000));
    // Back only once the named processes are gone.
    EXPECT_FALSE(IsProcessRunning(shell.wstring()));
    EXPECT_FALSE(IsProcessRunning(twin.wstring()));
    // The children have another name, so their end is polled for, unlike that of the two shells.
    EXPECT_TRUE(WaitUntil([&] { return !IsProcessRunning(child.wstring()); }));

    EXPECT_FALSE(TaskKill(cf::Utf8ToWide(name), 2000)); // nothing left of that name
}

TEST_F(ProcessControlTest, NamedStopsEndTheOutsideProgramsOfThisRunOnly) {
    // Test programs run in a folder of their own, to which stops by name are confined.
    const char* scope = std::getenv(platform::kKillScopeVariable);
    ASSERT_NE(scope, nullptr) << "a test program runs without a folder of its own";
    // The added slash makes this a test for being inside the folder: without it, /tmp/run1 would
    // also match /tmp/run12/x.
    ASSERT_EQ(dir_.str().rfind(fs::path(scope).string() + "/", 0), 0u) << dir_.str();
    // The user's own programs of those names, beside the run's folder.
    std::string user = (fs::path(scope).parent_path() / "pelorin-user-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so user holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(user.data()), nullptr);
    outside_ = user;

    struct Case {
        platform::ProgramName program;
        std::function<bool()> stop;
    };
    const Case cases[] = {
        {platform::ProgramName::ModelServer, KillModelServer},
        {platform::ProgramName::ModelServerApp, KillModelServerApp},
        {platform::ProgramName::ChatClient, KillChatClient},
    };
    for (const Case& c : cases) {
        const std::string name = cf::WideToUtf8(platform::ExecutableName(c.program));
        SCOPED_TRACE(name);
        // Stops go by file name, so the name must be the program's own and the unique part goes
        // into the folder. The copy in outside_ has the same name but lies beyond the scope: it
        // must survive, and it must not make the second stop return true.
        const fs::path program = SleepCopy(Unique("outside") + "/" + name);
        const fs::path users = SleepCopy(outside_ / name);
        StartSleeping(program);
        StartSleeping(users);
        EXPECT_TRUE(c.stop());
        EXPECT_FALSE(IsProcessRunning(program.wstring()));
        EXPECT_TRUE(IsProcessRunning(users.wstring()));
        EXPECT_FALSE(c.stop());
    }
}

} // namespace
