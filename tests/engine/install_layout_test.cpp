#include "engine/install_layout.h"

#include "common/test_env.h"
#include "platform/registry.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using platform::RegRoot;

namespace {

class InstallLayoutTest : public ::testing::Test {
protected:
    testenv::IsolatedUser user;
    std::wstring home() const { return user.home().wstring(); }
};

TEST_F(InstallLayoutTest, DefaultsToVoroDSAiUnderHome) {
    EXPECT_EQ(GetInstallDir(), home() + L"/VoroDSAi");
    EXPECT_EQ(GetOllamaExePath(), home() + L"/VoroDSAi/Ollama/ollama");
    EXPECT_EQ(GetOllamaAppExePath(), home() + L"/VoroDSAi/Ollama/ollama-app");
    EXPECT_EQ(GetChatboxExePath(), home() + L"/VoroDSAi/Chatbox/chatbox");
    EXPECT_EQ(GetOllamaSetupPath(), home() + L"/VoroDSAi/package/OllamaSetup.run");
    EXPECT_EQ(GetChatboxSetupPath(), home() + L"/VoroDSAi/package/ChatboxSetup.run");
    EXPECT_EQ(GetOllamaModelsDir(), home() + L"/VoroDSAi/ollama_models");
}

TEST_F(InstallLayoutTest, LegacyFolderCountsOnlyWhenItIsAFolder) {
    std::ofstream(user.home() / "VoroDeepSeek") << "not a folder";
    EXPECT_EQ(GetInstallDir(), home() + L"/VoroDSAi");

    fs::remove(user.home() / "VoroDeepSeek");
    fs::create_directory(user.home() / "VoroDeepSeek");
    EXPECT_EQ(GetInstallDir(), home() + L"/VoroDeepSeek");
    EXPECT_EQ(GetOllamaModelsDir(), home() + L"/VoroDeepSeek/ollama_models");
}

TEST_F(InstallLayoutTest, SavedFolderIsReadAnewOnEveryCall) {
    SaveInstallDir(L"/data/x/VoroDSAi");
    EXPECT_EQ(GetOllamaExePath(), L"/data/x/VoroDSAi/Ollama/ollama");
    EXPECT_EQ(GetOllamaModelsDir(), L"/data/x/VoroDSAi/ollama_models");

    // Another process (or the deploy window) changes the value: the next path follows it.
    platform::RegWriteString(RegRoot::CurrentUser, L"SOFTWARE\\PELORIN", L"KEY_DS_INSTALL_DIR",
                             L"/other/VoroDSAi");
    EXPECT_EQ(GetPackageDir(), L"/other/VoroDSAi/package");
}

TEST_F(InstallLayoutTest, SavingAnEmptyPathLeavesTheValueAlone) {
    SaveInstallDir(L"/keep/VoroDSAi");
    SaveInstallDir(L"");
    EXPECT_EQ(GetInstallDir(), L"/keep/VoroDSAi");
}

TEST_F(InstallLayoutTest, ValueTypesDecideWhetherTheValueCounts) {
    struct Case {
        platform::RegValue value;
        std::wstring expected;
    };
    const std::wstring fallback = home() + L"/VoroDSAi";
    const Case cases[] = {
        {{platform::RegType::String, L"/s/VoroDSAi", 0}, L"/s/VoroDSAi"},
        // Expandable text is used literally.
        {{platform::RegType::ExpandString, L"$HOME/%USERPROFILE%/x", 0}, L"$HOME/%USERPROFILE%/x"},
        {{platform::RegType::Dword, L"", 7}, fallback},
        {{platform::RegType::String, L"", 0}, fallback},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(
            platform::RegWrite(RegRoot::CurrentUser, kInstallDirKey, kInstallDirValue, c.value));
        EXPECT_EQ(GetInstallDir(), c.expected);
    }
}

TEST_F(InstallLayoutTest, PresenceTestsNeedFilesNotFolders) {
    SaveInstallDir((user.root() / "inst").wstring());
    fs::create_directories(user.root() / "inst/Chatbox/chatbox"); // a folder of the program's name
    EXPECT_FALSE(IsChatboxInstalled());
    fs::create_directories(user.root() / "inst/Ollama");
    std::ofstream(user.root() / "inst/Ollama/ollama") << "x";
    EXPECT_TRUE(IsOllamaInstalled());
    EXPECT_FALSE(IsOllamaSetupDownloaded());
    fs::create_directories(user.root() / "inst/package");
    std::ofstream(user.root() / "inst/package/OllamaSetup.run") << "x";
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
        {"a//b///c/", true},          // runs of separators and a trailing one
        {"a/b/c", true},              // already there
        {"with space/\"q\"/d", true}, // quotes and spaces are just characters
        {"plainfile/sub", false},     // a file in the way
        {"plainfile", false},
    };
    for (const auto& c : cases) {
        const std::wstring p = (base / c.path).wstring();
        EXPECT_EQ(CreateFolderTree(p), c.ok) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(base / "with space/\"q\"/d"));
    EXPECT_FALSE(CreateFolderTree(L""));
}

TEST_F(InstallLayoutTest, SilentFileOperationsReplaceAndRefuseLongPaths) {
    const fs::path base = user.root();
    std::ofstream(base / "src") << "new";
    std::ofstream(base / "dst") << "old";
    EXPECT_TRUE(CopyFileSilent((base / "src").wstring(), (base / "dst").wstring()));
    std::ifstream copied(base / "dst");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "new");
    EXPECT_TRUE(RenameFileSilent((base / "src").wstring(), (base / "dst").wstring()));
    EXPECT_FALSE(fs::exists(base / "src"));
    EXPECT_TRUE(DeleteFileSilent((base / "dst").wstring()));
    EXPECT_FALSE(fs::exists(base / "dst"));
    EXPECT_FALSE(DeleteFileSilent((base / "missing").wstring()));

    const std::wstring longPath = base.wstring() + L"/" + std::wstring(300, L'x');
    EXPECT_FALSE(CopyFileSilent((base / "dst").wstring(), longPath));
}

TEST_F(InstallLayoutTest, ProgramAndDataFolders) {
    EXPECT_EQ(GetProgramDir().back(), L'/');
    EXPECT_EQ(GetAppDataDir(), user.config().wstring() + L"/");
    EXPECT_EQ(GetProductDataDir(), user.config().wstring() + L"/Pelorin/data/");
    EXPECT_EQ(GetProgramDataPath(L"pelor_config.dat"), GetProgramDir() + L"data/pelor_config.dat");
}

} // namespace
