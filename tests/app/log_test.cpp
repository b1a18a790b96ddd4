/*
 * Checks the log from the outside: each run starts a separate probe process for an isolated user,
 * waits for it to end and then inspects the files it left. Because each run is a new process,
 * nothing the log remembers in memory carries over to the next one. What does carry over within a
 * test is on disk or in the registry, so tests that loop over cases reset those files themselves.
 * The expected bytes, sizes and folders are compared with what the helpers read back.
 */
#include "runtime/log.h"

#include "common/test_env.h"
#include "platform/process.h"
#include "platform/registry.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the byte-order mark and the CR LF pairs as they are on disk. A file that
// cannot be opened gives an empty string, so a missing log shows up as a failed comparison.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Only text ended by CR LF counts as a line; a tail without it is dropped. For example "a\r\nb"
// gives just "a".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    testenv::IsolatedUser user;
    fs::path logFile() const { return user.config() / "quillmoor/log/Pelorin.log.txt"; }

    // The caller passes the arguments alone; the probe's path is put in front as the program to
    // start. A test can name its own copy of the probe, which matters where the log looks at the
    // folder the program lies in.
    void RunProbe(std::vector<std::wstring> args, const fs::path& probe = LOG_PROBE_PATH) {
        args.insert(args.begin(), probe.wstring());
        auto p = platform::StartProcess(args);
        ASSERT_TRUE(p);
        const auto code = p->Wait(30000);
        ASSERT_TRUE(code);
        ASSERT_EQ(*code, 0);
    }
};

TEST_F(LogTest, NewFileHasBomSeparatorAndPrefixedCrLfLines) {
    RunProbe({L"lines", L"KApp::ParseCmdLine :\"/x/pelorin\" /from:4"});
    const std::string text = ReadAll(logFile());
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    const std::string separator(69, '=');
    // The header is 3 bytes of mark, 69 equals signs and two CR LF pairs, so the first log line
    // starts at byte 76.
    EXPECT_EQ(text.substr(3, 69 + 4), separator + "\r\n\r\n");

    const auto lines = Lines(text.substr(3 + 69 + 4));
    // One line is the probe's own report of the switch, the other is the text passed to it.
    ASSERT_EQ(lines.size(), 2u);
    // The number between "|~" and "|" is the id of the writing thread. match_continuous ties the
    // search to the start of the line, so a prefix further along does not count.
    const std::regex prefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d{3}\|~\d{4,}\| )");
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_search(line, prefix, std::regex_constants::match_continuous))
            << line;
    EXPECT_NE(lines[1].find("| KApp::ParseCmdLine :\"/x/pelorin\" /from:4"), std::string::npos);
    // Written although the switch is off.
    EXPECT_NE(lines[0].find("enabled=0"), std::string::npos);
}

TEST_F(LogTest, RotatesAtExactlyFiveMebibytes) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // 5 * 1024 * 1024 is 5242880: a file of exactly that size is rotated, and one a single byte
    // shorter is still appended to.
    for (const Case c : {Case{5242880, true}, Case{5242879, false}}) {
        fs::create_directories(logFile().parent_path());
        fs::remove(logFile());
        {
            // The older backup is 17 bytes long, so its size afterwards tells the two outcomes
            // apart: replaced by the full log, or left as it was. It is written anew for each case
            // because the first case overwrites it. The enclosing block closes the streams, so all
            // bytes are on disk before the probe starts.
            std::ofstream(logFile().string() + ".1") << "previous rotation";
            std::ofstream out(logFile(), std::ios::binary);
            out << std::string(c.size, 'x');
        }
        RunProbe({L"lines", L"after"});
        const auto rotatedSize = fs::file_size(logFile().string() + ".1");
        if (c.rotated) {
            EXPECT_EQ(rotatedSize, c.size);
            const std::string fresh = ReadAll(logFile());
            EXPECT_EQ(fresh.substr(0, 3), "\xEF\xBB\xBF");
            // A fresh log holds just the header and the probe's two short lines.
            EXPECT_LT(fresh.size(), 1000u);
        } else {
            EXPECT_EQ(rotatedSize, std::string("previous rotation").size());
            EXPECT_GT(fs::file_size(logFile()), c.size);
            // Appending to a file never writes a second byte-order mark.
            EXPECT_EQ(ReadAll(logFile()).substr(0, 3), "xxx");
        }
    }
}

TEST_F(LogTest, SwitchNeedsANonZeroDword) {
    struct Case {
        platform::RegValue value;
        bool enabled;
    };
    // The type matters as well as the value: the string "1" does not turn the switch on.
    const Case cases[] = {
        {{platform::RegType::Dword, L"", 1}, true},
        {{platform::RegType::Dword, L"", 0}, false},
        {{platform::RegType::String, L"1", 0}, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::RegWrite(platform::RegRoot::LocalMachine, L"software\\quillmoor",
                                       L"enableLog", c.value));
        // The last two cases both expect "enabled=0", so a log kept from the second would let the
        // third pass without proving anything.
        fs::remove(logFile());
        RunProbe({L"lines"});
        const std::string want = c.enabled ? "enabled=1" : "enabled=0";
        EXPECT_NE(ReadAll(logFile()).find(want), std::string::npos) << want;
    }
}

TEST_F(LogTest, PlainFileNamedLogBesideTheProgramBecomesAFolder) {
    const fs::path programDir = user.root() / "prog";
    fs::create_directories(programDir);
    const fs::path probe = programDir / "log_probe";
    fs::copy_file(LOG_PROBE_PATH, probe);
    // The file takes the very name the folder needs, so the folder can only appear if the file
    // gives way.
    std::ofstream(programDir / "log") << "in the way";
    RunProbe({L"lines"}, probe);
    EXPECT_TRUE(fs::is_directory(programDir / "log"));
}

TEST_F(LogTest, FirstLineMakesTheFolderBesideTheProgramWithoutAnEarlierQuestion) {
    const fs::path programDir = user.root() / "bare";
    fs::create_directories(programDir);
    const fs::path probe = programDir / "log_probe";
    fs::copy_file(LOG_PROBE_PATH, probe);
    std::ofstream(programDir / "log") << "in the way";
    // In this mode the probe calls neither StaticInit nor IsEnabled, so writing the line has to
    // prepare the folder by itself.
    RunProbe({L"bare", L"first"}, probe);
    EXPECT_TRUE(fs::is_directory(programDir / "log"));
    EXPECT_NE(ReadAll(logFile()).find("first"), std::string::npos);
}

TEST_F(LogTest, InstalledProgramKeepsItsLogFolderInTheUsersStateFolder) {
    // PREFIX/bin/log_probe with its shipped files in PREFIX/share/pelorin, as packages have it.
    const fs::path prefix = user.root() / "usr";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/pelorin/data");
    const fs::path probe = prefix / "bin/log_probe";
    fs::copy_file(LOG_PROBE_PATH, probe);
    RunProbe({L"lines", L"installed"}, probe);
    EXPECT_TRUE(fs::is_directory(user.state() / "pelorin/log"));
    EXPECT_FALSE(fs::exists(prefix / "bin/log"));
    // Only the folder's place depends on the installation; the log file is found at the same path
    // under the user's configuration as in the other tests.
    EXPECT_NE(ReadAll(logFile()).find("installed"), std::string::npos);
}

TEST_F(LogTest, TwoThreadsWriteWholeLinesWithTheirOwnIds) {
    RunProbe({L"threads", L"300"});
    const auto lines = Lines(ReadAll(logFile()));
    // regex_match must cover the whole line, so two lines mixed into one another would fail here.
    const std::regex line(R"(.*\|~(\d+)\| (alpha|beta) line (\d+) of 300)");
    std::map<std::string, std::set<std::string>> idsByTag;
    int count = 0;
    for (const auto& l : lines) {
        std::smatch m;
        // Skips the header and the switch report, which do not contain "line ".
        if (l.find("line ") == std::string::npos)
            continue;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        idsByTag[m[2]].insert(m[1]);
        ++count;
    }
    EXPECT_EQ(count, 600);
    // Each thread keeps one id for all its lines, and the two ids differ.
    ASSERT_EQ(idsByTag["alpha"].size(), 1u);
    ASSERT_EQ(idsByTag["beta"].size(), 1u);
    EXPECT_NE(*idsByTag["alpha"].begin(), *idsByTag["beta"].begin());
}

TEST_F(LogTest, UncreatableFolderSilentlyDisablesTheLog) {
    std::ofstream(user.root() / "plainfile") << "x";
    // The path leads through a plain file, so no folder can be made there. RunProbe still demands
    // exit code 0, which means a log that cannot be opened must not stop the program.
    testenv::ScopedEnv config("XDG_CONFIG_HOME", (user.root() / "plainfile/cfg").string());
    RunProbe({L"lines", L"nothing to see"});
    EXPECT_FALSE(fs::exists(user.root() / "plainfile/cfg"));
}

} // namespace
