/*
 * Checks how the folder lookups choose between environment variables, the program's own place and
 * fallbacks. A test changes the environment through the fixture, lays out folders under its
 * temporary directory where needed, and compares the answer with a path built from the same
 * directory. The answers must follow the state at the time of the call, since the layout cases
 * change the folders on disk between calls in one process. Folders that belong to the program end
 * in a slash, while the user's folders do not.
 */
#include "platform/folders.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "platform_test_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedTest;

using FoldersTest = IsolatedTest;

TEST_F(FoldersTest, ProgramDirIsTheFolderOfThisProgramWithASlash) {
    env_.Unset("PELORIN_PROGRAM_DIR");
    std::wstring dir = ProgramDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    // /proc/self/exe links to the running executable, which gives the expected folder without
    // using the code under test.
    EXPECT_EQ(cf::WideToUtf8(dir), fs::read_symlink("/proc/self/exe").parent_path().string() + "/");
}

TEST_F(FoldersTest, ProgramDirCanBeGivenFromOutside) {
    env_.Set("PELORIN_PROGRAM_DIR", temp_.Sub("demo"));
    // The slash is added when absent and not doubled when present, so both spellings give one
    // answer.
    EXPECT_EQ(ProgramDir(), temp_.WSub("demo/"));
    env_.Set("PELORIN_PROGRAM_DIR", temp_.Sub("demo/"));
    EXPECT_EQ(ProgramDir(), temp_.WSub("demo/"));
}

// Where the shipped files, the private libraries and the program's own writable files are found,
// for a program in <temp>/prefix/bin/ with the folders of each case made around it.
TEST_F(FoldersTest, ShippedFilesLibrariesAndStateFollowTheProgramsLayout) {
    // One layout with the three answers it must give. The library is a path to expect, not a
    // promise that the file exists: the "neither" case makes no library and still expects the path
    // beside the program.
    struct Case {
        const char* layout;
        std::vector<std::string> folders; // made under <temp>/prefix/
        std::vector<std::string> files;   // made under <temp>/prefix/
        const char* shipped;              // expected, relative to <temp>/
        const char* library;
        const char* state;
    };
    // The "data" folder decides where the shipped files are: beside the program first, then under
    // share, else beside it again. The state folder follows that choice, but the library is looked
    // up on its own, so the last case takes shipped files from share and the library from bin.
    const Case cases[] = {
        {"build folder",
         {"bin/data"},
         {"bin/libinfostat.so"},
         "prefix/bin/",
         "prefix/bin/libinfostat.so",
         "prefix/bin/"},
        {"installed",
         {"bin", "share/pelorin/data"},
         {"lib/pelorin/libinfostat.so"},
         "prefix/share/pelorin/",
         "prefix/lib/pelorin/libinfostat.so",
         "state/pelorin/"},
        {"neither", {"bin"}, {}, "prefix/bin/", "prefix/bin/libinfostat.so", "prefix/bin/"},
        {"beside wins over installed",
         {"bin/data", "share/pelorin/data"},
         {"bin/libinfostat.so", "lib/pelorin/libinfostat.so"},
         "prefix/bin/",
         "prefix/bin/libinfostat.so",
         "prefix/bin/"},
        {"share without its data folder",
         {"bin", "share/pelorin/ressrc"},
         {},
         "prefix/bin/",
         "prefix/bin/libinfostat.so",
         "prefix/bin/"},
        {"installed with a library left beside",
         {"bin", "share/pelorin/data"},
         {"bin/libinfostat.so"},
         "prefix/share/pelorin/",
         "prefix/bin/libinfostat.so",
         "state/pelorin/"},
    };
    // Set for all cases, so an answer of "prefix/bin/" shows that the layout, not the variable,
    // keeps the state beside the program.
    env_.Set("XDG_STATE_HOME", temp_.Sub("state"));
    env_.Set("PELORIN_PROGRAM_DIR", temp_.Sub("prefix/bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        // Folders left from the case before would change the answer, such as a "bin/data" that
        // wins over an installed layout.
        fs::remove_all(temp_.Sub("prefix"));
        for (const auto& folder : c.folders) {
            fs::create_directories(temp_.Sub("prefix/" + folder));
        }
        for (const auto& file : c.files) {
            // A library's folder, such as "lib/pelorin", need not be among the case's folders, so
            // it is made here.
            fs::create_directories(fs::path(temp_.Sub("prefix/" + file)).parent_path());
            std::ofstream(temp_.Sub("prefix/" + file)) << "x";
        }
        EXPECT_EQ(ShippedFilesDir(), temp_.WSub(c.shipped));
        EXPECT_EQ(PrivateLibraryPath(L"libinfostat.so"), temp_.WSub(c.library));
        EXPECT_EQ(ProgramStateDir(), temp_.WSub(c.state));
    }
}

TEST_F(FoldersTest, InstalledProgramsStateFallsBackToHome) {
    fs::create_directories(temp_.Sub("prefix/bin"));
    // This folder makes the layout an installed one; without it the state would stay beside the
    // program and HOME would not be asked.
    fs::create_directories(temp_.Sub("prefix/share/pelorin/data"));
    env_.Set("PELORIN_PROGRAM_DIR", temp_.Sub("prefix/bin/"));
    env_.Unset("XDG_STATE_HOME");
    EXPECT_EQ(ProgramStateDir(), temp_.WSub("home/.local/state/pelorin/"));
    // Nothing is made by asking.
    EXPECT_FALSE(fs::exists(temp_.Sub("home/.local")));
}

TEST_F(FoldersTest, XdgFoldersWinOverHome) {
    // Nothing is set here: the values are those the fixture puts in the environment.
    EXPECT_EQ(AppDataDir(), temp_.WSub("config"));
    EXPECT_EQ(CacheDir(), temp_.WSub("cache"));
    EXPECT_EQ(HomeDir(), temp_.WSub("home"));
    EXPECT_EQ(RuntimeDir(), temp_.WSub("runtime"));
}

TEST_F(FoldersTest, TrailingSlashesAreDropped) {
    // All trailing slashes go, not just one, so callers can append "/name" to the result.
    env_.Set("XDG_CONFIG_HOME", temp_.Sub("config") + "//");
    env_.Set("HOME", temp_.Sub("home") + "/");
    EXPECT_EQ(AppDataDir(), temp_.WSub("config"));
    EXPECT_EQ(HomeDir(), temp_.WSub("home"));
}

TEST_F(FoldersTest, UnsetOrRelativeXdgFoldersFallBackToHome) {
    env_.Unset("XDG_CONFIG_HOME");
    // A relative path is ignored as if the variable were unset, because its meaning would change
    // with the current directory. The empty value below is treated the same way.
    env_.Set("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(AppDataDir(), temp_.WSub("home/.config"));
    EXPECT_EQ(CacheDir(), temp_.WSub("home/.cache"));
    env_.Set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(AppDataDir(), temp_.WSub("home/.config"));
}

TEST_F(FoldersTest, HomeFromTheUserDatabaseWhenUnset) {
    env_.Unset("HOME");
    env_.Unset("XDG_CONFIG_HOME");
    std::wstring home = HomeDir();
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(home.front(), L'/');
    // A home of "/" is replaced by an empty prefix, which gives "/.config" and not "//.config".
    EXPECT_EQ(AppDataDir(), (home == L"/" ? L"" : home) + L"/.config");
}

TEST_F(FoldersTest, RuntimeDirFallbackIsPrivate) {
    env_.Unset("XDG_RUNTIME_DIR");
    std::string expected = "/tmp/pelorin-" + std::to_string(::getuid());
    // Noted before the call, so that the test later removes the folder only if it was not there
    // already.
    bool existed = fs::exists(expected);
    EXPECT_EQ(RuntimeDir(), cf::Utf8ToWide(expected));
    struct stat st {};
    // lstat does not follow links, so a symbolic link in this place would fail the folder check
    // instead of passing for its target.
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    // Only the owner may enter: group and others have no bits at all.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (!existed) {
        ::rmdir(expected.c_str());
    }
}

TEST_F(FoldersTest, FreeBytesOfTheNearestExistingFolder) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(temp_.path().c_str(), &vfs), 0);
    // f_bfree counts blocks of f_frsize bytes. The cast makes the product 64 bits wide.
    auto expected = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    auto here = FreeBytes(temp_.WPath());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0u);
    // Other processes write meanwhile; the same volume gives nearly the same figure.
    auto near = [&](std::uint64_t v) {
        // The tolerance is 64 << 20 bytes, or 64 MiB, either way. It is added to the smaller side
        // instead of subtracted, since an unsigned difference would wrap on a nearly full disk.
        return v + (64u << 20) > expected && v < expected + (64u << 20);
    };
    EXPECT_TRUE(near(*here));
    // None of these levels exist, so the figure must come from the temporary folder above them.
    auto deep = FreeBytes(temp_.WSub("not/yet/made/VoroDSAi"));
    ASSERT_TRUE(deep);
    EXPECT_TRUE(near(*deep));
    // A relative path with no existing part still gets an answer, whereas an empty or overlong one
    // gets none.
    EXPECT_TRUE(FreeBytes(L"relative/not/there"));
    EXPECT_FALSE(FreeBytes(L""));
    EXPECT_FALSE(FreeBytes(L"/" + std::wstring(5000, L'x')));
}

TEST(ExecutableNameTest, NamesOfTheOutsidePrograms) {
    // EXPECT_STREQ compares the characters of the wide strings, not their addresses.
    EXPECT_STREQ(ExecutableName(ProgramName::ModelServer), L"ollama");
    EXPECT_STREQ(ExecutableName(ProgramName::ModelServerApp), L"ollama-app");
    EXPECT_STREQ(ExecutableName(ProgramName::ChatClient), L"chatbox");
    EXPECT_STREQ(ExecutableName(ProgramName::ModelServerSetup), L"OllamaSetup.run");
    EXPECT_STREQ(ExecutableName(ProgramName::ChatClientSetup), L"ChatboxSetup.run");
}

} // namespace
} // namespace platform
