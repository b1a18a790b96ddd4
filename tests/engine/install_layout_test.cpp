#include "engine/install_layout.h"

#include "common/test_env.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "support/utf.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#ifdef _WIN32
#include "common/program_key_win.h"
#endif

namespace fs = std::filesystem;
using platform::RegRoot;

namespace {

// The programs' file names and the separator the layout joins with, as each system has them.
constexpr wchar_t kSep = platform::kPathSeparator;
#ifdef _WIN32
constexpr wchar_t kModelServer[] = L"ollama.exe";
constexpr wchar_t kModelServerApp[] = L"ollama app.exe";
constexpr wchar_t kChatClient[] = L"Chatbox.exe";
constexpr wchar_t kModelServerSetup[] = L"OllamaSetup.exe";
constexpr wchar_t kChatClientSetup[] = L"ChatboxSetup.exe";
#else
constexpr wchar_t kModelServer[] = L"ollama";
constexpr wchar_t kModelServerApp[] = L"ollama-app";
constexpr wchar_t kChatClient[] = L"chatbox";
constexpr wchar_t kModelServerSetup[] = L"OllamaSetup.run";
constexpr wchar_t kChatClientSetup[] = L"ChatboxSetup.run";
#endif

// Joins with the layout's separator: Join(L"a", L"b") is "a/b" on Linux, "a\\b" on Windows.
std::wstring Join(std::wstring path, std::initializer_list<std::wstring> names) {
    for (const std::wstring& name : names)
        path += kSep + name;
    return path;
}

class InstallLayoutTest : public ::testing::Test {
protected:
    std::wstring home() const {
        return kDefaultParent.empty() ? user.home().wstring() : kDefaultParent;
    }

    testenv::IsolatedUser user;
    // Windows installs below drive C by default, Linux in the home folder.
#ifdef _WIN32
    testenv::ProgramKey installDir{HKEY_CURRENT_USER, kInstallDirKey};
    const std::wstring kDefaultParent = L"C:";
#else
    const std::wstring kDefaultParent;
#endif
};

TEST_F(InstallLayoutTest, DefaultsToVoroDSAiUnderHome) {
    const std::wstring install = Join(home(), {L"VoroDSAi"});
    EXPECT_EQ(GetInstallDir(), install);
    EXPECT_EQ(GetOllamaExePath(), Join(install, {L"Ollama", kModelServer}));
    EXPECT_EQ(GetOllamaAppExePath(), Join(install, {L"Ollama", kModelServerApp}));
    EXPECT_EQ(GetChatboxExePath(), Join(install, {L"Chatbox", kChatClient}));
    EXPECT_EQ(GetOllamaSetupPath(), Join(install, {L"package", kModelServerSetup}));
    EXPECT_EQ(GetChatboxSetupPath(), Join(install, {L"package", kChatClientSetup}));
    EXPECT_EQ(GetOllamaModelsDir(), Join(install, {L"ollama_models"}));
}

#ifndef _WIN32
// On Windows the default parent is drive C itself, no folder a test may write in.
TEST_F(InstallLayoutTest, LegacyFolderCountsOnlyWhenItIsAFolder) {
    std::ofstream(user.home() / "VoroDeepSeek") << "not a folder";
    EXPECT_EQ(GetInstallDir(), home() + L"/VoroDSAi");

    fs::remove(user.home() / "VoroDeepSeek");
    fs::create_directory(user.home() / "VoroDeepSeek");
    EXPECT_EQ(GetInstallDir(), home() + L"/VoroDeepSeek");
    EXPECT_EQ(GetOllamaModelsDir(), home() + L"/VoroDeepSeek/ollama_models");
}
#endif

TEST_F(InstallLayoutTest, SavedFolderIsReadAnewOnEveryCall) {
    SaveInstallDir(L"/data/x/VoroDSAi");
    EXPECT_EQ(GetOllamaExePath(), Join(L"/data/x/VoroDSAi", {L"Ollama", kModelServer}));
    EXPECT_EQ(GetOllamaModelsDir(), Join(L"/data/x/VoroDSAi", {L"ollama_models"}));

    // Another process (or the deploy window) changes the value: the next path follows it.
    platform::RegWriteString(RegRoot::CurrentUser, L"SOFTWARE\\PELORIN", L"KEY_DS_INSTALL_DIR",
                             L"/other/VoroDSAi");
    EXPECT_EQ(GetPackageDir(), Join(L"/other/VoroDSAi", {L"package"}));
}

TEST_F(InstallLayoutTest, SavingAnEmptyPathLeavesTheValueAlone) {
    SaveInstallDir(L"/keep/VoroDSAi");
    SaveInstallDir(L"");
    EXPECT_EQ(GetInstallDir(), L"/keep/VoroDSAi");
}

TEST_F(InstallLayoutTest, ValueTypesDecideWhetherTheValueCounts) {
    // Plain fields rather than a RegValue per case: mingw's GCC 12 at -O3 takes the strings of
    // such a table for uninitialised (a false alarm that warnings-as-errors would stop on).
    struct Case {
        platform::RegType type;
        const wchar_t* text;
        std::uint32_t dword;
        const wchar_t* expected; // nullptr: the default folder
    };
    const Case cases[] = {
        {platform::RegType::String, L"/s/VoroDSAi", 0, L"/s/VoroDSAi"},
        // Expandable text is used literally.
        {platform::RegType::ExpandString, L"$HOME/%USERPROFILE%/x", 0, L"$HOME/%USERPROFILE%/x"},
        {platform::RegType::Dword, L"", 7, nullptr},
        {platform::RegType::String, L"", 0, nullptr},
    };
    for (const auto& c : cases) {
        const platform::RegValue value{c.type, c.text, c.dword};
        ASSERT_TRUE(
            platform::RegWrite(RegRoot::CurrentUser, kInstallDirKey, kInstallDirValue, value));
        EXPECT_EQ(GetInstallDir(), c.expected ? c.expected : Join(home(), {L"VoroDSAi"}));
    }
}

TEST_F(InstallLayoutTest, PresenceTestsNeedFilesNotFolders) {
    SaveInstallDir((user.root() / "inst").wstring());
    // a folder of the program's name
    fs::create_directories(user.root() / "inst/Chatbox" / kChatClient);
    EXPECT_FALSE(IsChatboxInstalled());
    fs::create_directories(user.root() / "inst/Ollama");
    std::ofstream(user.root() / "inst/Ollama" / kModelServer) << "x";
    EXPECT_TRUE(IsOllamaInstalled());
    EXPECT_FALSE(IsOllamaSetupDownloaded());
    fs::create_directories(user.root() / "inst/package");
    std::ofstream(user.root() / "inst/package" / kModelServerSetup) << "x";
    EXPECT_TRUE(IsOllamaSetupDownloaded());
    EXPECT_FALSE(IsChatboxSetupDownloaded());
}

TEST_F(InstallLayoutTest, CreateFolderTreeNormalisesAndCreatesParents) {
    const fs::path base = user.root();
    struct Case {
        std::string path;
        bool ok;
    };
    std::ofstream(base / "plainfile") << "x";
    const Case cases[] = {
        {"a//b///c/", true}, // runs of separators and a trailing one
        {"a/b/c", true},     // already there
#ifndef _WIN32
        {"with space/\"q\"/d", true}, // quotes and spaces are just characters (not on Windows)
#endif
        {"plainfile/sub", false}, // a file in the way
        {"plainfile", false},
    };
    for (const auto& c : cases) {
        // The base in the system's own separators, the rest as written: Windows takes "/" too.
        const std::wstring p = base.wstring() + platform::kPathSeparator + cf::Utf8ToWide(c.path);
        EXPECT_EQ(CreateFolderTree(p), c.ok) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
#ifndef _WIN32
    EXPECT_TRUE(fs::is_directory(base / "with space/\"q\"/d"));
#endif
    EXPECT_FALSE(CreateFolderTree(L""));
}

TEST_F(InstallLayoutTest, SilentFileOperationsReplaceAndRefuseLongPaths) {
    const fs::path base = user.root();
    std::ofstream(base / "src") << "new";
    std::ofstream(base / "dst") << "old";
    EXPECT_TRUE(CopyFileSilent((base / "src").wstring(), (base / "dst").wstring()));
    {
        // Closed again before the rename: Windows keeps an open file from being replaced.
        std::ifstream copied(base / "dst");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "new");
    }
    EXPECT_TRUE(RenameFileSilent((base / "src").wstring(), (base / "dst").wstring()));
    EXPECT_FALSE(fs::exists(base / "src"));
    EXPECT_TRUE(DeleteFileSilent((base / "dst").wstring()));
    EXPECT_FALSE(fs::exists(base / "dst"));
    EXPECT_FALSE(DeleteFileSilent((base / "missing").wstring()));

    const std::wstring longPath = base.wstring() + L"/" + std::wstring(300, L'x');
    EXPECT_FALSE(CopyFileSilent((base / "dst").wstring(), longPath));
}

TEST_F(InstallLayoutTest, ProgramAndDataFolders) {
    EXPECT_EQ(GetProgramDir().back(), kSep);
#ifndef _WIN32 // Windows has the user's own application data folder, no test's
    EXPECT_EQ(GetAppDataDir(), user.config().wstring() + L"/");
#endif
    EXPECT_EQ(GetAppDataDir().back(), kSep);
    EXPECT_EQ(GetProductDataDir(), Join(GetAppDataDir() + L"Pelorin", {L"data"}) + kSep);
    EXPECT_EQ(GetProgramDataPath(L"pelor_config.dat"),
              Join(GetProgramDir() + L"data", {L"pelor_config.dat"}));
}

} // namespace
