/*
 * Starts, watches and ends real child processes, mostly a small stub program whose first argument
 * picks what it does: exit with a code, sleep, echo its arguments, start a child of its own. The
 * tests learn what happened from exit codes, from files the stub writes and from process handles.
 * Tests that search or kill by path or name run uniquely named copies of the stub, which the
 * fixture records and ends after each test. One test starts this test program again, so that a
 * family of processes can be run inside a job object.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/win32/win_handle.h"
#include "support/utf.h"
#include "win_test_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using win32::UniqueHandle;

// Polls a condition for up to ten seconds; only tests wait this way.
template <typename Condition> bool WaitUntil(Condition condition) {
    // 1000 rounds of 10 ms make the ten seconds; the time the condition itself takes comes on top.
    for (int i = 0; i < 1000; ++i) {
        if (condition()) {
            return true;
        }
        ::Sleep(10);
    }
    // The loop ends with a sleep, so the condition gets one more chance after it.
    return condition();
}

// The folder of this test program, where the stub is built too; with a trailing backslash.
std::wstring TestProgramDir() {
    wchar_t path[MAX_PATH] = {};
    // The call returns the length without the terminator, which sets how much of the buffer
    // becomes the string.
    const std::wstring text(path, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
    return text.substr(0, text.find_last_of(L'\\') + 1);
}

// A limit for processes that should end soon. Waits return as soon as the process is gone, so a
// generous value costs time only in a failing run.
constexpr DWORD kEndWaitMs = 10000;

// Fixture that hands out stub programs and a temporary folder, and ends what was started from the
// recorded copies. The plain Stub() is not recorded: a test that leaves it running has to kill it
// itself.
class ProcessTest : public ::testing::Test {
protected:
    // A copy of the stub under a name no other process has, so that finding and killing by path
    // or name can only reach the processes of this test.
    std::wstring CopyStub(const std::wstring& folder = L"") {
        // Static, so numbering goes on across the tests of one run, and the process id keeps
        // parallel runs apart: process 1234 makes pelorin-stub-1234-0.exe, then
        // pelorin-stub-1234-1.exe.
        static int counter = 0;
        const std::wstring dir = folder.empty() ? temp_.Path() : temp_.Sub(folder);
        fs::create_directories(dir);
        const std::wstring path = dir + L"\\pelorin-stub-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(counter++) + L".exe";
        fs::copy_file(Stub(), path);
        // Recorded for TearDown, which ends processes by this file's name.
        copies_.push_back(path);
        return path;
    }

    static std::wstring Stub() { return TestProgramDir() + L"child_stub.exe"; }

    // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name comes
    // back whole.
    static std::wstring NameOf(const std::wstring& path) {
        return path.substr(path.find_last_of(L'\\') + 1);
    }

    // Reads the bytes as they are, with no newline translation. A file that does not exist gives
    // an empty string, which OpenFromPidFile relies on while it polls.
    static std::string Slurp(const std::wstring& path) {
        std::ifstream in(fs::path(path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Splits at line feeds and drops what follows the last one: "a\nb" gives just "a". Empty lines
    // are kept, so an empty argument echoed by the stub still counts.
    static std::vector<std::wstring> Lines(const std::string& text) {
        std::vector<std::wstring> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            lines.push_back(cf::Utf8ToWide(text.substr(start, end - start)));
        }
        return lines;
    }

    // Runs the stub with its output in a file and returns the lines it printed.
    std::vector<std::wstring> RunForOutput(std::vector<std::wstring> argv,
                                           StartOptions options = {}) {
        argv.insert(argv.begin(), Stub());
        // Output is appended to an existing file, so each run within a test gets a new number and
        // reads back its own lines alone.
        options.outputFile = temp_.Sub(L"out-" + std::to_wstring(runs_++) + L".txt");
        auto process = StartProcessWith(argv, options);
        if (!process) {
            ADD_FAILURE() << "not started";
            return {};
        }
        EXPECT_EQ(process->Wait(kEndWaitMs), 0);
        return Lines(Slurp(options.outputFile));
    }

    // Waits for the stub's pid file and opens the process it names.
    static UniqueHandle OpenFromPidFile(const std::wstring& path) {
        DWORD pid = 0;
        WaitUntil([&] {
            // A missing or empty file gives 0, which keeps the poll going. If the time runs out
            // pid stays 0, OpenProcess fails and the caller's check of the handle reports it.
            pid = static_cast<DWORD>(std::atol(Slurp(path).c_str()));
            return pid != 0;
        });
        // An open handle stays tied to this one process even after it ends, whereas its id could
        // be given to another. Callers therefore open it before they kill anything.
        return UniqueHandle(
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    }

    // Needs a handle opened with SYNCHRONIZE, as OpenFromPidFile does.
    static bool Ends(const UniqueHandle& process) {
        return ::WaitForSingleObject(process.Get(), kEndWaitMs) == WAIT_OBJECT_0;
    }

    void TearDown() override {
        // Nothing a test started may outlive it.
        for (const std::wstring& copy : copies_) {
            // The result is ignored, since many copies have ended by now or were never started.
            // What counts is the check below that nothing still runs from the file.
            KillByImageName(NameOf(copy));
            EXPECT_TRUE(WaitUntil([&] { return !IsRunningByPath(copy); })) << cf::WideToUtf8(copy);
        }
    }

    // Destroyed with the fixture, after TearDown has ended the copies; Windows does not delete the
    // file of a running program.
    TempFolder temp_;
    std::vector<std::wstring> copies_;
    int runs_ = 0;
};

TEST_F(ProcessTest, ReportsTheExitCode) {
    // 1000000 does not fit in eight bits, so it would show if the code were cut down on its way.
    for (const int code : {0, 7, 255, 1000000}) {
        auto process = StartProcess({Stub(), L"exit", std::to_wstring(code)});
        ASSERT_TRUE(process);
        EXPECT_TRUE(process->Valid());
        EXPECT_GT(process->Id(), 0);
        EXPECT_EQ(process->Wait(kEndWaitMs), code);
        EXPECT_TRUE(process->HasEnded());
        // The code must still be there after an earlier Wait has fetched it.
        EXPECT_EQ(process->Wait(0), code) << "asked again";
    }
}

TEST_F(ProcessTest, WaitGivesUpAtItsLimitAndKillEnds) {
    auto process = StartProcess({Stub(), L"sleep", L"600000"});
    ASSERT_TRUE(process);
    // nullopt stands for "still running", which no exit code could express without being mistaken
    // for a real one.
    EXPECT_EQ(process->Wait(50), std::nullopt);
    EXPECT_FALSE(process->WaitEnded(0));
    EXPECT_FALSE(process->HasEnded());
    process->Kill();
    // Asked right after Kill with no wait in between, so Kill may return only when the process is
    // really gone.
    EXPECT_TRUE(process->HasEnded());
    // A killed process reports 1, which the window test below uses to tell a kill from an orderly
    // end.
    EXPECT_EQ(process->Wait(0), 1);
}

TEST_F(ProcessTest, FindsABareNameOnThePath) {
    // Neither folder nor extension is given, so the start has to search the PATH and complete the
    // name to cmd.exe.
    auto process = StartProcess({L"cmd", L"/c", L"exit 5"});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Wait(kEndWaitMs), 5);
}

TEST_F(ProcessTest, RefusesWhatCannotRun) {
    EXPECT_FALSE(StartProcess({}));
    EXPECT_FALSE(StartProcess({temp_.Sub(L"missing.exe")}));
    EXPECT_FALSE(StartProcess({L"pelorin-no-such-program"}));
    // The length of 3 keeps the NUL inside the string. A Windows command line ends at its first
    // NUL, so this argument could not arrive whole.
    EXPECT_FALSE(StartProcess({Stub(), std::wstring(L"a\0b", 3)}));
}

TEST_F(ProcessTest, ArgumentsArriveUnchanged) {
    // Each entry strains the quoting in its own way. An empty argument vanishes unless quoted, and
    // backslashes before a quote must be doubled: the argument ending in "trailing\" with spaces
    // has to be written with two backslashes before the closing quote, or that quote would count
    // as text. No entry holds a line feed, because the output is split at those.
    const std::vector<std::wstring> args = {
        L"plain",      L"",        L"with space", L"trailing\\", L"space and trailing\\",
        L"\"quoted\"", L"a\\\"b",  L"\\\\",       L"tab\there",  L"\u00e9t\u00e9 \u4e2d\u6587",
        L"\U0001F600", L"/D=C:\\x"};
    std::vector<std::wstring> argv = {L"echo"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunForOutput(argv), args);
}

TEST_F(ProcessTest, CommandLineIsSplitBeforeStarting) {
    // The program path stands in quotes because the folder of the build may contain spaces.
    auto process = StartCommandLine(L"\"" + Stub() + L"\" exit 3", temp_.Path());
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Wait(kEndWaitMs), 3);
}

TEST_F(ProcessTest, ACommandLineReachesTheProgramAsWritten) {
    // NSIS setups read "/D=" from the raw command line, to its end, spaces included: requoting
    // the split arguments would hand them "/D=C:\x y\Chatbox" in quotes, which they skip.
    const std::wstring file = temp_.Sub(L"cmdline.txt");
    const std::wstring line =
        L"\"" + Stub() + L"\" cmdline \"" + file + L"\" /S /D=C:\\x y\\Chatbox";
    auto process = StartCommandLine(line, temp_.Path());
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Wait(kEndWaitMs), 0);
    // The stub writes the command line it received to the file, so the comparison covers each
    // quote and space and not just the split arguments.
    EXPECT_EQ(Slurp(file), cf::WideToUtf8(line));
}

TEST_F(ProcessTest, TheLastArgumentCanEndTheLineAsItIs) {
    // Arguments before it are quoted as usual; the last one is written unquoted, spaces and all.
    const std::wstring file = temp_.Sub(L"cmdline as is.txt");
    StartOptions options;
    options.lastArgumentAsIs = true;
    auto process = StartProcessWith(
        {Stub(), L"cmdline", file, L"/S", L"/D=C:\\Program Files\\Chatbox"}, options);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Wait(kEndWaitMs), 0);
    // The file name contains spaces and is expected in quotes, /S is expected without, and the
    // last argument stays bare although it has a space. The program path is expected in quotes
    // whether it needs them or not.
    EXPECT_EQ(Slurp(file), cf::WideToUtf8(L"\"" + Stub() + L"\" cmdline \"" + file +
                                          L"\" /S /D=C:\\Program Files\\Chatbox"));

    // A lone program name has no argument to write (the stub's status for no command).
    auto alone = StartProcessWith({Stub()}, options);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->Wait(kEndWaitMs), 99);
}

TEST_F(ProcessTest, OutputIsAppendedToTheFile) {
    const std::wstring file = temp_.Sub(L"log.txt");
    // The temporary stream is closed at the end of this statement, so its text is on disk before
    // the first child opens the file.
    std::ofstream(fs::path(file), std::ios::binary) << "before\n";
    StartOptions options;
    options.outputFile = file;
    for (const wchar_t* word : {L"one", L"two"}) {
        auto process = StartProcessWith({Stub(), L"echo", word}, options);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->Wait(kEndWaitMs), 0);
    }
    // The earlier text survives both starts: each run adds its line at the end instead of
    // beginning the file anew.
    EXPECT_EQ(Slurp(file), "before\none\ntwo\n");
}

TEST_F(ProcessTest, WorkingFolderIsTheOneAskedFor) {
    StartOptions options;
    options.workDir = temp_.Path();
    // cmd writes the file relative to the folder it runs in.
    auto process = StartProcessWith({L"cmd", L"/c", L"echo here> here.txt"}, options);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Wait(kEndWaitMs), 0);
    EXPECT_TRUE(fs::exists(fs::path(temp_.Sub(L"here.txt"))));
}

TEST_F(ProcessTest, OnlyTheOutputFileIsInherited) {
    // An inheritable event the program would set if it got it; no other start may pass it on.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Manual reset and not set at first, so a SetEvent by the child would still be visible after
    // it has ended.
    UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    // An inherited handle has the same value in the child as here, so the number is all the stub
    // would need to reach the event.
    const std::wstring value = std::to_wstring(reinterpret_cast<std::uintptr_t>(event.Get()));
    StartOptions withOutput;
    withOutput.outputFile = temp_.Sub(L"handles.txt");
    // The second start is the harder one: the child has to receive the handle of the output file,
    // and this event is marked inheritable too.
    for (const StartOptions& options : {StartOptions{}, withOutput}) {
        auto process = StartProcessWith({Stub(), L"signal", value}, options);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->Wait(kEndWaitMs), 0);
        // Asking the event itself is the real check; a timeout at limit 0 means that it was never
        // set.
        EXPECT_EQ(::WaitForSingleObject(event.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "with output file: " << !options.outputFile.empty();
    }
}

TEST_F(ProcessTest, EnvironmentAdditionsJoinOurs) {
    ScopedEnv env;
    env.Set(L"PELORIN_TEST_KEPT", L"kept");
    env.Set(L"PELORIN_TEST_CASE", L"old");
    StartOptions options;
    // Windows ignores case in variable names, so Pelorin_Test_Case has to replace the inherited
    // PELORIN_TEST_CASE and not stand beside it. The stub is asked for the upper-case name and
    // must find "replaced".
    options.environment = {{L"PELORIN_TEST_NEW", L"new \u00e9"},
                           {L"Pelorin_Test_Case", L"replaced"},
                           {L"PELORIN_TEST_EMPTY", L""}};
    const auto lines = RunForOutput({L"env", L"PELORIN_TEST_KEPT", L"PELORIN_TEST_NEW",
                                     L"PELORIN_TEST_CASE", L"PELORIN_TEST_EMPTY", L"PATH"},
                                    options);
    // Asserted before the indexing below, which would run past the end if a line were missing.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], L"PELORIN_TEST_KEPT=kept");
    EXPECT_EQ(lines[1], L"PELORIN_TEST_NEW=new \u00e9");
    EXPECT_EQ(lines[2], L"PELORIN_TEST_CASE=replaced");
    EXPECT_EQ(lines[3], L"PELORIN_TEST_EMPTY=");
    // rfind from position 0 can match at the start alone, so this is a "begins with" test; the
    // value of PATH differs between machines.
    EXPECT_EQ(lines[4].rfind(L"PATH=", 0), 0u) << "inherited";
}

TEST_F(ProcessTest, EnvironmentNamesMustBeNames) {
    // A block entry is stored as name=value: the name "A=B" with value "x" would read back as A
    // with value "B=x".
    for (const wchar_t* name : {L"", L"A=B"}) {
        StartOptions options;
        options.environment = {{name, L"x"}};
        EXPECT_FALSE(StartProcessWith({Stub(), L"exit", L"0"}, options)) << cf::WideToUtf8(name);
    }
}

TEST_F(ProcessTest, ProgramOutlivesItsProcessObject) {
    const std::wstring copy = CopyStub();
    {
        // The process object goes away with this block; the program must not go with it. TearDown
        // ends it, as it is a recorded copy.
        auto process = StartProcess({copy, L"sleep", L"600000"});
        ASSERT_TRUE(process);
    }
    EXPECT_TRUE(IsRunningByPath(copy));
}

TEST_F(ProcessTest, KillTreeEndsTheGrandchild) {
    const std::wstring pidFile = temp_.Sub(L"grandchild.pid");
    auto process = StartProcess({Stub(), L"spawn", Stub(), pidFile});
    ASSERT_TRUE(process);
    // Opened before the kill, as the handle is how the test later sees that the grandchild ended.
    UniqueHandle grandchild = OpenFromPidFile(pidFile);
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(process->KillTree());
    EXPECT_TRUE(Ends(grandchild));
    EXPECT_TRUE(process->WaitEnded(kEndWaitMs));
}

TEST_F(ProcessTest, KillTreeEndsTheGrandchildOfAParentThatAlreadyEnded) {
    const std::wstring pidFile = temp_.Sub(L"orphan.pid");
    auto process = StartProcess({Stub(), L"spawn-exit", Stub(), pidFile});
    ASSERT_TRUE(process);
    UniqueHandle grandchild = OpenFromPidFile(pidFile);
    ASSERT_TRUE(grandchild);
    // The parent must be gone before KillTree is called, so the grandchild has to be reached
    // without a living parent to start from.
    EXPECT_EQ(process->Wait(kEndWaitMs), 0);
    EXPECT_TRUE(process->KillTree());
    EXPECT_TRUE(Ends(grandchild));
}

TEST_F(ProcessTest, KillByImageNameEndsMatchesAndTheirChildren) {
    // Parent and child get different names, so the child can end only as part of the family and
    // not because its own name matched.
    const std::wstring parent = CopyStub();
    const std::wstring child = CopyStub();
    const std::wstring pidFile = temp_.Sub(L"child.pid");
    auto process = StartProcess({parent, L"spawn", child, pidFile});
    ASSERT_TRUE(process);
    UniqueHandle grandchild = OpenFromPidFile(pidFile);
    ASSERT_TRUE(grandchild);

    // The name as taskkill takes it: any case, no folder.
    std::wstring name = NameOf(parent);
    CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    EXPECT_FALSE(KillByImageName(L"pelorin-no-such-program.exe"));
    EXPECT_FALSE(KillByImageName(parent)) << "a path is not a name";
    EXPECT_TRUE(KillByImageName(name));
    EXPECT_TRUE(process->WaitEnded(kEndWaitMs));
    EXPECT_TRUE(Ends(grandchild));
    // True means that something was found and ended, so this repeats until no process of that name
    // is left.
    EXPECT_TRUE(WaitUntil([&] { return !KillByImageName(name); }));
}

TEST_F(ProcessTest, KillByImageNameReachesOnlyProgramsInsideItsScope) {
    // One program name, running inside the scope and beside it (a folder whose name merely
    // starts the same).
    const std::wstring inside = CopyStub(L"scope\\deep");
    const std::wstring name = NameOf(inside);
    fs::create_directories(temp_.Sub(L"scope-beside"));
    const std::wstring beside = temp_.Sub(L"scope-beside\\") + name;
    fs::copy_file(inside, beside);
    // Copied by hand and not by CopyStub, so it has to be recorded here for TearDown.
    copies_.push_back(beside);
    auto a = StartProcess({inside, L"sleep", L"600000"});
    auto b = StartProcess({beside, L"sleep", L"600000"});
    ASSERT_TRUE(a && b);

    ScopedEnv env;
    // A scope that is no folder, or not given as an absolute one, reaches nothing.
    for (const std::wstring& value :
         {std::wstring(), std::wstring(L"scope"), temp_.Sub(L"missing"), beside}) {
        env.Set(L"PELORIN_KILL_SCOPE", value);
        // Both programs must survive these attempts, since the steps below still need them
        // running.
        EXPECT_FALSE(KillByImageName(name)) << cf::WideToUtf8(value);
    }
    env.Set(L"PELORIN_KILL_SCOPE", temp_.Sub(L"SCOPE/")); // compared as the file system does
    // The program sits in scope\deep, so folders further down count as inside. The one in
    // scope-beside has to survive, although its path begins with the same letters.
    EXPECT_TRUE(KillByImageName(name));
    EXPECT_TRUE(a->WaitEnded(kEndWaitMs));
    EXPECT_FALSE(b->HasEnded());
    EXPECT_FALSE(KillByImageName(name));
    // The temporary folder holds both places, so the program spared so far now comes within reach.
    env.Set(L"PELORIN_KILL_SCOPE", temp_.Path());
    EXPECT_TRUE(KillByImageName(name));
    EXPECT_TRUE(b->WaitEnded(kEndWaitMs));
}

TEST_F(ProcessTest, FindsProcessesByTheirProgramFile) {
    const std::wstring copy = CopyStub(L"inside");
    // Never started. Its folder "insider" begins with "inside", so a search by bare prefix would
    // confuse the two.
    const std::wstring sibling = CopyStub(L"insider");
    auto process = StartProcess({copy, L"sleep", L"600000"});
    ASSERT_TRUE(process);
    const ProcessId pid = process->Id();

    // Compared without regard to case, since the system may spell the path differently from how it
    // was built here.
    EXPECT_EQ(::CompareStringOrdinal(ImagePathOfProcess(pid).c_str(), -1, copy.c_str(), -1, TRUE),
              CSTR_EQUAL)
        << cf::WideToUtf8(ImagePathOfProcess(pid));
    std::wstring spelledOtherwise = copy;
    // Forward slashes and capitals name the same file on Windows, so both spellings must find the
    // same process.
    std::replace(spelledOtherwise.begin(), spelledOtherwise.end(), L'\\', L'/');
    CharUpperBuffW(spelledOtherwise.data(), static_cast<DWORD>(spelledOtherwise.size()));
    for (const std::wstring& path : {copy, spelledOtherwise}) {
        EXPECT_EQ(FindProcessesByPath(path), std::vector<ProcessId>{pid}) << cf::WideToUtf8(path);
        EXPECT_TRUE(IsRunningByPath(path));
    }
    EXPECT_FALSE(IsRunningByPath(sibling));
    EXPECT_EQ(FindProcessesUnder(temp_.Sub(L"inside")), std::vector<ProcessId>{pid});
    EXPECT_EQ(FindProcessesUnder(temp_.Sub(L"inside\\")), std::vector<ProcessId>{pid});
    EXPECT_EQ(FindProcessesUnder(temp_.Path()), std::vector<ProcessId>{pid});
    EXPECT_TRUE(FindProcessesUnder(temp_.Sub(L"insid")).empty()) << "a prefix is not a folder";

    EXPECT_TRUE(KillByPath(copy));
    EXPECT_TRUE(process->WaitEnded(kEndWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return !IsRunningByPath(copy); }));
    // Nothing runs from the file any more, and a kill that ends nothing reports false.
    EXPECT_FALSE(KillByPath(copy));
}

TEST_F(ProcessTest, FindsThisProgramToo) {
    EXPECT_EQ(CurrentProcessId(), static_cast<ProcessId>(::GetCurrentProcessId()));
    const std::wstring self = TestProgramDir() + NameOf(ImagePathOfProcess(CurrentProcessId()));
    const auto found = FindProcessesByPath(self);
    // Looks for our id among the results instead of expecting it alone, as another run of this
    // test program may be active.
    EXPECT_NE(std::find(found.begin(), found.end(), CurrentProcessId()), found.end());
    EXPECT_FALSE(KillProcessTree(CurrentProcessId())) << "never ourselves";
}

TEST_F(ProcessTest, AskToEndClosesTheWindowsOfAProgram) {
    auto process = StartProcess({Stub(), L"window"});
    ASSERT_TRUE(process);
    // The window exists once the program got that far.
    EXPECT_TRUE(WaitUntil([&] { return AskToEnd(process->Id()); }));
    // The stub's own exit code. A forced kill would have left 1, so 7 shows that the program ended
    // by itself after being asked.
    EXPECT_EQ(process->Wait(kEndWaitMs), 7);
}

TEST_F(ProcessTest, AskToEndNeedsAWindow) {
    auto process = StartProcess({Stub(), L"sleep", L"600000"});
    ASSERT_TRUE(process);
    EXPECT_FALSE(AskToEnd(process->Id()));
    EXPECT_FALSE(AskToEnd(0));
    // This is the shared stub and not a recorded copy, so TearDown would leave it running.
    process->Kill();
}

TEST_F(ProcessTest, MarkExecutableNeedsAFile) {
    const std::wstring file = temp_.Sub(L"setup.exe");
    std::ofstream(fs::path(file)) << "x";
    EXPECT_TRUE(MarkExecutable(file));
    EXPECT_FALSE(MarkExecutable(temp_.Path()));
    EXPECT_FALSE(MarkExecutable(temp_.Sub(L"missing.exe")));
}

// Run in a program of its own (see the test below): puts itself in a job that no child may leave,
// as a launcher or a service manager may, and starts and ends a family there.
TEST(ProcessInJobTest, StartsAndEndsFamiliesInAJobThatForbidsLeaving) {
    // With no buffer the call returns the size needed, which is 2 for the value "1" with its
    // terminator, and 0 when the variable is not set. An ordinary run therefore skips this test.
    if (::GetEnvironmentVariableW(L"PELORIN_TEST_IN_JOB", nullptr, 0) == 0) {
        GTEST_SKIP() << "only inside the job";
    }
    // A new job carries no limit that permits breaking away, so children are held in it. Joining
    // cannot be undone, which is why this needs a process of its own.
    UniqueHandle outer(::CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(outer);
    ASSERT_TRUE(::AssignProcessToJobObject(outer.Get(), ::GetCurrentProcess()));
    TempFolder temp;
    const std::wstring stub = TestProgramDir() + L"child_stub.exe";
    const std::wstring pidFile = temp.Sub(L"grandchild.pid");
    auto process = StartProcess({stub, L"spawn", stub, pidFile});
    ASSERT_TRUE(process);
    DWORD pid = 0;
    // Extraction fails while the file is missing or empty, and the file is opened anew in each
    // round.
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream in{fs::path(pidFile)};
        return static_cast<bool>(in >> pid);
    }));
    UniqueHandle grandchild(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(process->KillTree());
    EXPECT_EQ(::WaitForSingleObject(grandchild.Get(), kEndWaitMs), WAIT_OBJECT_0);
}

TEST_F(ProcessTest, WorksInsideAJobThatForbidsLeaving) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    StartOptions options;
    options.environment = {{L"PELORIN_TEST_IN_JOB", L"1"}};
    options.outputFile = temp_.Sub(L"in-job.txt");
    // The filter selects the job test alone. This test belongs to ProcessTest, so the second run
    // cannot start a third.
    auto process = StartProcessWith({self, L"--gtest_filter=ProcessInJobTest.*"}, options);
    ASSERT_TRUE(process);
    // Longer than the waits of ten seconds inside the job test, so that a failure there is
    // reported by the inner run with its output.
    EXPECT_EQ(process->Wait(60000), 0) << Slurp(options.outputFile);
    // A skipped test also ends with status 0; the count of passed tests shows that the body really
    // ran.
    EXPECT_NE(Slurp(options.outputFile).find("[  PASSED  ] 1 test"), std::string::npos)
        << Slurp(options.outputFile);
}

} // namespace
} // namespace platform
