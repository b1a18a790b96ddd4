/*
 * Starts real programs and checks how they are run, waited for, found and killed, and how a file
 * is made executable. The fixture gives each test a temporary folder and copies of system programs
 * under unique names, so lookups and kills by path or name meet only processes the test started.
 * Tests that need several processes first poll until all of them show up, then kill, then poll
 * again, since starting and dying both take time. An exit by signal is expected as 128 plus the
 * signal number, so SIGKILL reads as 137.
 */
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "platform_test_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Polls a condition for up to five seconds; only tests wait this way.
template <typename Condition> bool WaitUntil(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep, so a condition that came true during it still counts.
    return condition();
}

// Googletest builds a new fixture for every test, so the folder and the list of copies start
// empty. TearDown runs before the members are destroyed, which means the copies are killed before
// temp_ deletes their files.
class ProcessTest : public ::testing::Test {
protected:
    // A copy of a system program under a name no other process on the machine has, so that
    // finding and killing by path or name can only ever reach the processes of this test.
    std::wstring CopyProgram(const std::string& from, const std::string& folder = "") {
        // Static because it must outlast the fixture: two copies of one program differ by this
        // number, and test processes running side by side differ by pid, as in
        // "pelorin-sleep-4242-0".
        static int counter = 0;
        std::string dir = folder.empty() ? temp_.path() : temp_.Sub(folder);
        fs::create_directories(dir);
        std::string name = "pelorin-" + fs::path(from).filename().string() + "-" +
                           std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::string path = dir + "/" + name;
        fs::copy_file(from, path);
        ::chmod(path.c_str(), 0755);
        // TearDown kills by this list. A test that copies a program by hand has to add the path
        // itself.
        copies_.push_back(cf::Utf8ToWide(path));
        return copies_.back();
    }

    static std::wstring NameOf(const std::wstring& path) {
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name comes
        // back whole.
        return path.substr(path.find_last_of(L'/') + 1);
    }

    // A file that cannot be opened reads as an empty string, so the caller's comparison fails
    // instead of this throwing.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void TearDown() override {
        // Nothing a test started may outlive it.
        for (const std::wstring& copy : copies_) {
            // The result is ignored because false is normal here: the test may have ended its
            // processes already. The poll below is the real check.
            KillByPath(copy);
            EXPECT_TRUE(WaitUntil([&] { return !IsRunningByPath(copy); })) << cf::WideToUtf8(copy);
        }
    }

    TempFolder temp_;
    std::vector<std::wstring> copies_;
};

TEST_F(ProcessTest, RunsAProgramAndReportsItsExitCode) {
    auto p = StartProcess({L"/bin/sh", L"-c", L"exit 7"});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Valid());
    EXPECT_GT(p->Id(), 0);
    EXPECT_EQ(p->Wait(-1), 7);
    EXPECT_TRUE(p->HasEnded());
    // The first Wait has already collected the exit code, and the system hands it out only once,
    // so the object has to remember it.
    EXPECT_EQ(p->Wait(0), 7);
}

TEST_F(ProcessTest, NameIsLookedUpInPath) {
    auto p = StartProcess({L"sh", L"-c", L"exit 3"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(-1), 3);
}

TEST_F(ProcessTest, ArgumentsAreNeverSeenByAShell) {
    std::string out = temp_.Sub("out");
    // The "sh" after the script becomes $0, so the odd text is $1 and the output file $2. The
    // script prints $1 inside quotes, and the file therefore shows the argument exactly as it
    // arrived.
    auto p = StartProcess({L"/bin/sh", L"-c", L"printf '%s' \"$1\" > \"$2\"", L"sh",
                           L"$(touch nope); `x` 'q' \"d\" * 中", cf::Utf8ToWide(out)});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(-1), 0);
    EXPECT_EQ(Slurp(out), "$(touch nope); `x` 'q' \"d\" * 中");
    EXPECT_FALSE(fs::exists(temp_.Sub("nope")));
}

TEST_F(ProcessTest, CommandLineIsSplitBeforeStarting) {
    std::string out = temp_.Sub("cmd out");
    // With the C++ escapes removed, the line splits into six arguments: /bin/sh, -c, the script
    // echo "$1" > "$2", sh, hello world and the output path. The blanks in "hello world" and "cmd
    // out" test that quotes hold an argument together.
    auto p = StartCommandLine(L"/bin/sh -c \"echo \\\"$1\\\" > \\\"$2\\\"\" sh \"hello world\" \"" +
                              cf::Utf8ToWide(out) + L"\"");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(-1), 0);
    EXPECT_EQ(Slurp(out), "hello world\n");
}

TEST_F(ProcessTest, WorkingFolder) {
    auto p = StartProcess({L"/bin/sh", L"-c", L"pwd > here"}, temp_.WPath());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(-1), 0);
    // The temporary folder may be reached through a symbolic link, so the expected text is the
    // resolved path, plus the newline pwd adds.
    EXPECT_EQ(Slurp(temp_.Sub("here")), fs::canonical(temp_.path()).string() + "\n");
    EXPECT_FALSE(StartProcess({L"/bin/true"}, temp_.WSub("missing")));
}

TEST_F(ProcessTest, StartFailuresAreReported) {
    EXPECT_FALSE(StartProcess({}));
    EXPECT_FALSE(StartProcess({L""}));
    EXPECT_FALSE(StartProcess({temp_.WSub("no-such-program")}));
    EXPECT_FALSE(StartProcess({L"pelorin-no-such-program-anywhere"}));
    // The explicit length 3 keeps the null character inside the string. Passed on as a C string
    // the argument would be cut to "a", so the start is refused instead.
    EXPECT_FALSE(StartProcess({L"/bin/true", std::wstring(L"a\0b", 3)}));
    // 5000 characters exceed Linux's path limit of 4096 bytes.
    EXPECT_FALSE(StartProcess({L"/bin/true"}, L"/" + std::wstring(5000, L'x')));
    EXPECT_FALSE(StartCommandLine(L"   "));
}

TEST_F(ProcessTest, WaitWithALimitAndKill) {
    std::wstring sleeper = CopyProgram("/bin/sleep");
    auto p = StartProcess({sleeper, L"30"});
    ASSERT_TRUE(p);
    // Running out of time gives nullopt and leaves the process alone, as the next two checks
    // confirm.
    EXPECT_EQ(p->Wait(100), std::nullopt);
    EXPECT_FALSE(p->HasEnded());
    EXPECT_TRUE(IsRunningByPath(sleeper));
    p->Kill();
    // A limit of 0 grants no extra time, so Kill may not return before the process has ended.
    EXPECT_EQ(p->Wait(0), 128 + 9);
    EXPECT_FALSE(IsRunningByPath(sleeper));
}

TEST_F(ProcessTest, WaitReturnsAsSoonAsTheProcessEnds) {
    auto p = StartProcess({L"/bin/sh", L"-c", L"exit 0"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(60000), 0);
}

TEST_F(ProcessTest, MovedProcessKeepsItsState) {
    auto p = StartProcess({L"/bin/sh", L"-c", L"exit 5"});
    ASSERT_TRUE(p);
    Process moved = std::move(*p);
    // Using p after the move is deliberate: the emptied object must answer as invalid and without
    // an exit code, while the new one can still collect the 5.
    EXPECT_FALSE(p->Valid());
    EXPECT_EQ(p->Wait(0), std::nullopt);
    EXPECT_EQ(moved.Wait(-1), 5);
}

TEST_F(ProcessTest, DroppingTheObjectLeavesTheProcessRunning) {
    std::wstring sleeper = CopyProgram("/bin/sleep");
    {
        auto p = StartProcess({sleeper, L"30"});
        ASSERT_TRUE(p);
    }
    // The block above destroyed the only Process object, so from here the program can be reached
    // only through its path.
    EXPECT_TRUE(IsRunningByPath(sleeper));
    EXPECT_TRUE(KillByPath(sleeper));
    EXPECT_TRUE(WaitUntil([&] { return !IsRunningByPath(sleeper); }));
}

TEST_F(ProcessTest, ImagePath) {
    std::wstring sleeper = CopyProgram("/bin/sleep");
    auto p = StartProcess({sleeper, L"30"});
    ASSERT_TRUE(p);
    EXPECT_EQ(ImagePathOfProcess(p->Id()), sleeper);
    EXPECT_EQ(ImagePathOfProcess(::getpid()),
              cf::Utf8ToWide(fs::read_symlink("/proc/self/exe").string()));
    // Zero and negative numbers name no single process, so they give an empty path.
    EXPECT_EQ(ImagePathOfProcess(0), L"");
    EXPECT_EQ(ImagePathOfProcess(-5), L"");
    p->Kill();
}

TEST_F(ProcessTest, ImagePathOfARemovedProgramIsStillItsPath) {
    std::wstring sleeper = CopyProgram("/bin/sleep");
    auto p = StartProcess({sleeper, L"30"});
    ASSERT_TRUE(p);
    // Linux marks the /proc link of a deleted program with " (deleted)". The path must come back
    // without that mark, and killing by path must work although no file is there any more.
    fs::remove(cf::WideToUtf8(sleeper));
    EXPECT_EQ(ImagePathOfProcess(p->Id()), sleeper);
    EXPECT_TRUE(KillByPath(sleeper));
    EXPECT_TRUE(p->Wait(5000).has_value());
}

TEST_F(ProcessTest, FindAndKillByPathMatchOnlyThatFile) {
    std::wstring sleeper = CopyProgram("/bin/sleep", "one");
    // The same program under the same name in another folder is another program.
    std::wstring twin = JoinPath(temp_.WSub("two"), NameOf(sleeper));
    fs::create_directories(temp_.Sub("two"));
    fs::copy_file(cf::WideToUtf8(sleeper), cf::WideToUtf8(twin));
    copies_.push_back(twin);

    auto a = StartProcess({sleeper, L"30"});
    auto b = StartProcess({sleeper, L"30"});
    auto c = StartProcess({twin, L"30"});
    ASSERT_TRUE(a && b && c);

    auto found = FindProcessesByPath(sleeper);
    // The order in which processes are found is not part of the check, so both lists are sorted.
    std::sort(found.begin(), found.end());
    std::vector<ProcessId> expected{a->Id(), b->Id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    // A path that reaches the file through "." and ".." still names it.
    EXPECT_EQ(FindProcessesByPath(temp_.WSub("two/../one/./") + NameOf(sleeper)).size(), 2u);

    EXPECT_TRUE(KillByPath(sleeper));
    EXPECT_EQ(a->Wait(5000), 128 + 9);
    EXPECT_EQ(b->Wait(5000), 128 + 9);
    EXPECT_FALSE(c->HasEnded());
    EXPECT_TRUE(IsRunningByPath(twin));
    // Both matches were reaped by the waits above and the twin does not count, so there is nothing
    // left to kill and the answer is false.
    EXPECT_FALSE(KillByPath(sleeper));
    c->Kill();
}

TEST_F(ProcessTest, PathQueriesWithBadPathsFindNothing) {
    EXPECT_FALSE(IsRunningByPath(L""));
    EXPECT_FALSE(IsRunningByPath(L"/" + std::wstring(5000, L'x')));
    // The nine characters include a null after "/bin/sh". Cut there, the path would name the real
    // shell, which may well be running.
    EXPECT_FALSE(IsRunningByPath(std::wstring(L"/bin/sh\0x", 9)));
    EXPECT_FALSE(KillByPath(temp_.WSub("nothing-runs-this")));
    EXPECT_TRUE(FindProcessesByPath(L"").empty());
}

TEST_F(ProcessTest, KillByImageNameTakesTheWholeFamily) {
    std::wstring parent = CopyProgram("/bin/sh");
    std::wstring child = CopyProgram("/bin/sleep");
    std::wstring grandchildShell = CopyProgram("/bin/sh");
    // A stranger: same program as the children but not in the family; it must survive.
    auto stranger = StartProcess({child, L"30"});
    ASSERT_TRUE(stranger);

    // The parent shell starts two sleepers and a second shell, which starts a third. Each shell
    // ends in "wait" so that it stays alive as the parent of what it started.
    std::wstring script = L"\"" + child + L"\" 30 & \"" + child + L"\" 30 & \"" + grandchildShell +
                          L"\" -c '\"" + child + L"\" 30 & wait' & wait";
    auto family = StartProcess({parent, L"-c", script});
    ASSERT_TRUE(family);
    // Three sleepers in the family plus the stranger make four. Killing earlier could miss a
    // member that had not started yet.
    ASSERT_TRUE(WaitUntil([&] { return FindProcessesByPath(child).size() == 4; }));
    ASSERT_TRUE(IsRunningByPath(grandchildShell));

    EXPECT_TRUE(KillByImageName(NameOf(parent)));
    EXPECT_EQ(family->Wait(5000), 128 + 9);
    // SIGKILL lands at once, but a process is gone from /proc only once it has finished dying.
    EXPECT_TRUE(WaitUntil([&] { return FindProcessesByPath(child).size() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return !IsRunningByPath(grandchildShell); }));
    EXPECT_FALSE(stranger->HasEnded());
    EXPECT_EQ(FindProcessesByPath(child), std::vector<ProcessId>{stranger->Id()});

    EXPECT_FALSE(KillByImageName(NameOf(parent)));
    // By the sleeper's own name the stranger does match, which shows that it survived before
    // because of its parentage, not its name.
    EXPECT_TRUE(KillByImageName(NameOf(child)));
    EXPECT_EQ(stranger->Wait(5000), 128 + 9);
}

TEST_F(ProcessTest, KillTreeEndsTheProgramAndEverythingItStarted) {
    // A script run by its interpreter: neither its path nor its name finds it. Its children: one
    // waited for, one that left its parent and was adopted elsewhere, one in a group of its own.
    std::wstring shell = CopyProgram("/bin/sh");
    std::wstring sleeper = CopyProgram("/bin/sleep");
    auto stranger = StartProcess({sleeper, L"30"});
    ASSERT_TRUE(stranger);
    const std::wstring s = L"\"" + sleeper + L"\" 30";
    // The subshell in parentheses exits at once, so its sleeper loses its parent link to the
    // script. "set -m" puts background jobs in process groups of their own, so neither parent
    // links nor one group alone covers all three sleepers.
    std::wstring script = s + L" & (" + s + L" &) ; /bin/sh -c 'set -m; " + s + L" & wait' & wait";
    auto run = StartProcess({shell, L"-c", script});
    ASSERT_TRUE(run);
    ASSERT_TRUE(WaitUntil([&] { return FindProcessesByPath(sleeper).size() == 4; }));

    EXPECT_TRUE(run->KillTree());
    // WaitEnded leaves the exit status uncollected, so the pid stays taken until Wait(0) below
    // reaps it. The second KillTree has to come after that.
    EXPECT_TRUE(run->WaitEnded(5000));
    EXPECT_TRUE(WaitUntil([&] { return FindProcessesByPath(sleeper).size() == 1; }));
    EXPECT_EQ(FindProcessesByPath(sleeper), std::vector<ProcessId>{stranger->Id()});
    EXPECT_EQ(run->Wait(0), 128 + 9);
    EXPECT_FALSE(run->KillTree()); // reaped: nothing of it is left to reach
    stranger->Kill();
}

TEST_F(ProcessTest, StartedProgramsDoNotInheritOurDescriptors) {
    // Descriptors of ours that are not close-on-exec, at numbers the shell never uses itself.
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    // F_DUPFD picks the lowest free number from 200 up and leaves close-on-exec off, so the copy
    // would pass into a started program unless the start closes it.
    const int high = ::fcntl(low, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    const std::string listing = temp_.path() + "/fds";
    // The shell lists its own descriptors through a child, so the listing's are not among them.
    auto p = StartProcess(
        {L"/bin/sh", L"-c", L"ls /proc/$$/fd > \"$0\"; true", cf::Utf8ToWide(listing)});
    ::close(low);
    ::close(high);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(5000), 0);
    std::istringstream fds(Slurp(listing));
    std::vector<int> seen;
    for (int fd; fds >> fd;) {
        seen.push_back(fd);
    }
    ASSERT_GE(seen.size(), 3u);
    // If the tests run with a standard stream closed, open may return 0, 1 or 2. The child has a
    // stream of its own at that number, so one entry is then right.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), low), low <= 2 ? 1 : 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), high), 0);
}

TEST_F(ProcessTest, KillByImageNameReachesOnlyProgramsInsideItsScope) {
    // One program name, running inside the scope and beside it (a folder whose name merely
    // starts the same).
    const std::wstring inside = CopyProgram("/bin/sleep", "scope/deep");
    const std::wstring name = NameOf(inside);
    fs::create_directories(temp_.Sub("scope-beside"));
    const std::wstring beside = temp_.WSub("scope-beside/") + name;
    fs::copy_file(fs::path(inside), fs::path(beside));
    copies_.push_back(beside);
    fs::create_directory_symlink(temp_.Sub("scope"), temp_.Sub("link"));
    auto a = StartProcess({inside, L"30"});
    auto b = StartProcess({beside, L"30"});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(WaitUntil([&] { return IsRunningByPath(inside) && IsRunningByPath(beside); }));

    testing::ScopedEnv env;
    // A scope that is no folder, or not given as an absolute one, reaches nothing.
    for (const std::string& value :
         {std::string(), std::string("scope"), temp_.Sub("missing"), cf::WideToUtf8(beside)}) {
        env.Set(kKillScopeVariable, value);
        EXPECT_FALSE(KillByImageName(name)) << value;
    }
    env.Set(kKillScopeVariable, temp_.Sub("link") + "/"); // through a link, as /proc resolves
    EXPECT_TRUE(KillByImageName(name));
    EXPECT_EQ(a->Wait(5000), 128 + 9);
    EXPECT_FALSE(b->HasEnded());
    // The program inside is gone and the one beside it lies outside the scope, so nothing matches
    // until the scope is widened to the folder holding both.
    EXPECT_FALSE(KillByImageName(name));
    env.Set(kKillScopeVariable, temp_.path());
    EXPECT_TRUE(KillByImageName(name));
    EXPECT_EQ(b->Wait(5000), 128 + 9);
}

TEST_F(ProcessTest, KillByImageNameRefusesPathsAndEmptyNames) {
    EXPECT_FALSE(KillByImageName(L""));
    EXPECT_FALSE(KillByImageName(L"/bin/sleep"));
    EXPECT_FALSE(KillByImageName(L"pelorin-nothing-has-this-name"));
}

struct ModeCase {
    mode_t before;
    mode_t after;
};

// ProcessTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MarkExecutableTest : public ProcessTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(MarkExecutableTest, AddsExecuteWhereReadIs) {
    std::string file = temp_.Sub("f");
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), GetParam().before);
    EXPECT_TRUE(MarkExecutable(cf::Utf8ToWide(file)));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field.
    EXPECT_EQ(st.st_mode & 07777, GetParam().after);
}

// Each read bit brings the execute bit of the same class: 0640 is readable by owner and group,
// gains 0110 and becomes 0750. 0200 has no read bit, so it stays as it is and the call still
// succeeds.
INSTANTIATE_TEST_SUITE_P(Modes, MarkExecutableTest,
                         ::testing::Values(ModeCase{0644, 0755}, ModeCase{0600, 0700},
                                           ModeCase{0640, 0750}, ModeCase{0755, 0755},
                                           ModeCase{0200, 0200}));

TEST_F(ProcessTest, MarkExecutableNeedsAFile) {
    EXPECT_FALSE(MarkExecutable(temp_.WSub("missing")));
    // A folder exists but is not a regular file, so it is refused too.
    EXPECT_FALSE(MarkExecutable(temp_.WPath()));
    EXPECT_FALSE(MarkExecutable(L""));
}

} // namespace
} // namespace platform
