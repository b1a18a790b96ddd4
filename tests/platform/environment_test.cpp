/*
 * Tests variables of the running process and variables stored for the user. SetUserVariable writes
 * an assignment to a file in the test's config folder and then announces it by running the program
 * that PELORIN_SYSTEMCTL names. The fixture points that at a script which logs its arguments, so
 * the tests can compare the stored text with what was announced. Some tests replace the script
 * with programs that fail or hang, to show that storing does not depend on the announcement.
 */
#include "platform/environment.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform_test_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedTest;

class EnvironmentTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // A stand-in for systemctl that records its arguments, one per line.
        fakeSystemctl_ = temp_.Sub("fake-systemctl");
        // The log is created by the script itself, so a missing log means that nothing was
        // announced. Appending keeps the arguments of repeated calls.
        Write(fakeSystemctl_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                  temp_.Sub("announced") + "\"\n");
        ::chmod(fakeSystemctl_.c_str(), 0755);
        env_.Set("PELORIN_SYSTEMCTL", fakeSystemctl_);
    }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string ConfFile() const { return temp_.Sub("config/environment.d/60-pelorin.conf"); }

    std::string fakeSystemctl_;
};

TEST_F(EnvironmentTest, ProcessVariables) {
    EXPECT_TRUE(SetProcessVariable(L"PELORIN_TEST_VALUE", L"/a b/模型"));
    EXPECT_EQ(GetProcessVariable(L"PELORIN_TEST_VALUE"), L"/a b/模型");
    // Reads through the C library too, to show that the wide value really reached the environment
    // as UTF-8.
    EXPECT_STREQ(std::getenv("PELORIN_TEST_VALUE"), "/a b/模型");
    ::unsetenv("PELORIN_TEST_VALUE");
    EXPECT_EQ(GetProcessVariable(L"PELORIN_TEST_VALUE"), std::nullopt);
    EXPECT_FALSE(SetProcessVariable(L"", L"v"));
    EXPECT_FALSE(SetProcessVariable(L"A=B", L"v"));
    // The explicit length keeps the embedded null; without it the string would end after "a" and
    // be a valid value.
    EXPECT_FALSE(SetProcessVariable(L"PELORIN_TEST_VALUE", std::wstring(L"a\0b", 3)));
    EXPECT_EQ(GetProcessVariable(L"A=B"), std::nullopt);
}

TEST_F(EnvironmentTest, UserVariableIsPersistedAndAnnounced) {
    const std::wstring value = L"/home/u/Voro DSAi/ollama_models";
    ASSERT_TRUE(SetUserVariable(L"OLLAMA_MODELS", value));
    EXPECT_EQ(GetUserVariable(L"OLLAMA_MODELS"), value);
    EXPECT_EQ(Slurp(ConfFile()), "OLLAMA_MODELS=\"/home/u/Voro DSAi/ollama_models\"\n");
    // The announcement carries the plain value, while the file holds the quoted form. The value's
    // space does not split it: one line in the log is one argument.
    EXPECT_EQ(Slurp(temp_.Sub("announced")),
              "--user\nset-environment\nOLLAMA_MODELS=/home/u/Voro DSAi/ollama_models\n");
}

TEST_F(EnvironmentTest, OtherVariablesInTheFileAreKept) {
    fs::create_directories(temp_.Sub("config/environment.d"));
    Write(ConfFile(), "# written by hand\nEDITOR=vim\nOLLAMA_MODELS=/old\n");
    ASSERT_TRUE(SetUserVariable(L"OLLAMA_MODELS", L"/new"));
    ASSERT_TRUE(SetUserVariable(L"PELORIN_OTHER", L"x$y"));
    // The old assignment is replaced where it stood and the new variable goes to the end, with x$y
    // stored as x$$y.
    EXPECT_EQ(Slurp(ConfFile()), "# written by hand\nEDITOR=vim\nOLLAMA_MODELS=\"/new\"\n"
                                 "PELORIN_OTHER=\"x$$y\"\n");
    EXPECT_EQ(GetUserVariable(L"EDITOR"), L"vim");
    EXPECT_EQ(GetUserVariable(L"PELORIN_OTHER"), L"x$y");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp_.Sub("config/environment.d"))) {
        names.push_back(e.path().filename());
    }
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    // The lock file stays beside the configuration, and no other leftover of the writing is
    // accepted.
    EXPECT_EQ(names, (std::vector<std::string>{"60-pelorin.conf", "60-pelorin.conf.lock"}));
}

TEST_F(EnvironmentTest, BadNamesAndValuesAreRefusedWithoutWriting) {
    EXPECT_FALSE(SetUserVariable(L"HAS SPACE", L"v"));
    EXPECT_FALSE(SetUserVariable(L"HAS\"QUOTE", L"v"));
    EXPECT_FALSE(SetUserVariable(L"", L"v"));
    EXPECT_FALSE(SetUserVariable(L"OK", L"line\nbreak"));
    EXPECT_FALSE(fs::exists(ConfFile()));
    EXPECT_FALSE(fs::exists(temp_.Sub("announced")));
    EXPECT_EQ(GetUserVariable(L"OK"), std::nullopt);
}

TEST_F(EnvironmentTest, UnwritableFolderFails) {
    Write(temp_.Sub("a-file"), "");
    // A regular file stands where the config folder should be, so no folder can be created below
    // it, even for a user whom permissions would not stop.
    env_.Set("XDG_CONFIG_HOME", temp_.Sub("a-file"));
    EXPECT_FALSE(SetUserVariable(L"OLLAMA_MODELS", L"/x"));
    EXPECT_EQ(GetUserVariable(L"OLLAMA_MODELS"), std::nullopt);
}

TEST_F(EnvironmentTest, AnnouncementFailuresAreSilent) {
    // First a program that does not exist, then one that exits with a failure; the call still
    // succeeds, as its result tells of the storing.
    env_.Set("PELORIN_SYSTEMCTL", temp_.Sub("no-such-systemctl"));
    EXPECT_TRUE(SetUserVariable(L"A", L"1"));
    env_.Set("PELORIN_SYSTEMCTL", "/bin/false");
    EXPECT_TRUE(SetUserVariable(L"B", L"2"));
    env_.Set("PELORIN_SYSTEMCTL", "");
    EXPECT_TRUE(SetUserVariable(L"C", L"3"));
    EXPECT_EQ(GetUserVariable(L"A"), L"1");
    EXPECT_EQ(GetUserVariable(L"C"), L"3");
}

TEST_F(EnvironmentTest, AHangingAnnouncementIsStoppedAfterItsLimit) {
    // A copy under a name of its own lets the search by path below find this test's process and
    // not some other sleep.
    std::string sleeper = temp_.Sub("pelorin-hang-" + std::to_string(::getpid()));
    fs::copy_file("/bin/sleep", sleeper);
    ::chmod(sleeper.c_str(), 0755);
    std::string hanging = temp_.Sub("hanging-systemctl");
    // With exec the shell becomes the sleeping copy, so stopping the started process stops the
    // sleeper too. Without it, the sleep could outlive its shell and still be found.
    Write(hanging, "#!/bin/sh\nexec \"" + sleeper + "\" 30\n");
    ::chmod(hanging.c_str(), 0755);
    env_.Set("PELORIN_SYSTEMCTL", hanging);
    EXPECT_TRUE(SetUserVariable(L"OLLAMA_MODELS", L"/x"));
    EXPECT_FALSE(IsRunningByPath(cf::Utf8ToWide(sleeper)));
}

// The session manager's own reader must see exactly the value we meant, even for values full of
// characters its format treats specially.
TEST_F(EnvironmentTest, TheSessionManagersReaderAgrees) {
    const char* generator = "/usr/lib/systemd/user-environment-generators/"
                            "30-systemd-environment-d-generator";
    if (!fs::exists(generator)) {
        GTEST_SKIP() << "no environment.d generator on this machine";
    }
    // Mixes quotes, backslashes, dollars, braces, a backtick pair, a hash and non-ASCII text, so a
    // slip in the quoting of one of them changes the result.
    const std::wstring value = L"/h/a \"b\" \\c $d $$e ${f} `g` 'h' # i 模型";
    ASSERT_TRUE(SetUserVariable(L"PELORIN_CHECK", value));
    std::string out = temp_.Sub("seen");
    // The generator prints assignments quoted for a shell, so eval undoes that quoting before the
    // value is saved. The argument "sh" fills $0, which makes the generator $1 and the output file
    // $2. printf adds no line end, so the comparison can be exact.
    auto p = StartProcess({L"/bin/sh", L"-c",
                           L"eval \"$(\"$1\" | grep '^PELORIN_CHECK=')\"; printf '%s' "
                           L"\"$PELORIN_CHECK\" > \"$2\"",
                           L"sh", cf::Utf8ToWide(generator), cf::Utf8ToWide(out)});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(10000), 0);
    EXPECT_EQ(cf::Utf8ToWide(Slurp(out)), value);
}

} // namespace
} // namespace platform
