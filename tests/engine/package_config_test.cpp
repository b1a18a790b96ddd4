/*
 * Checks that a packed configuration file becomes section and key values in a PackageConfig, and
 * that a copy fetched from a server replaces it only when usable. The local tests write a file
 * into a program folder, load it and read values back with GetString. The refresh tests put a
 * known local copy in place, set what the test server replies at kRemote and call
 * RefreshPackageConfig. Refreshing and loading are separate steps, so new values show only after
 * another LoadPackageConfig. A failed refresh must leave the local file's bytes unchanged and no
 * temporary file beside it.
 */
#include "engine/package_config.h"

#include "common/peers.h"
#include "common/test_env.h"
#include "support/utf.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The Windows program reads the configuration at the root of the folder, the Linux one the copy
// that names its own packages.
#ifdef _WIN32
constexpr char kRemote[] = "/client/pelor/config/pelor_config.dat";
#else
constexpr char kRemote[] = "/client/pelor/config/linux/pelor_config.dat";
#endif

// Local files only: no servers needed.
class PackageConfigLoadTest : public ::testing::Test {
protected:
    testenv::IsolatedUser user;
    testpeers::ProgramFolder program;
};

// The %s in the install commands comes back as written: GetString does no formatting, so the
// caller fills in the folder. A value the file lacks or leaves empty reads as an empty string.
TEST_F(PackageConfigLoadTest, ReadsTheValuesOfTheShippedFile) {
    PackageConfig config;
    ASSERT_TRUE(LoadPackageConfig(config));
    EXPECT_EQ(config.GetString(L"ollama", L"install_cmd"), L"/verysilent /dir=\"%s\"");
    EXPECT_EQ(config.GetString(L"chatbox", L"install_cmd"), L"/S /D=\"%s\"");
    EXPECT_EQ(config.GetString(L"ollama", L"pkg_url"), L"");
}

TEST_F(PackageConfigLoadTest, ValuesAsTheFileGivesThem) {
    struct Case {
        const char* label;
        std::string text;
        // Return value expected from LoadPackageConfig. False does not mean that nothing was read:
        // the case with the unreadable line still gives the URL that stands before it.
        bool parsed;
        // Expected ollama/install_cmd, ollama/pkg_url, chatbox/install_cmd, chatbox/pkg_url.
        std::wstring values[4];
    };
    const Case cases[] = {
        {"an empty value reads as empty, so the caller keeps its default",
         "[ollama]\ninstall_cmd=\npkg_url=https://h/o.run\n",
         true,
         {L"", L"https://h/o.run", L"", L""}},
        {"only the chat client's section",
         "[chatbox]\r\npkg_url = https://h/c.run \r\ninstall_cmd = --to \"%s\"\r\n",
         true,
         {L"", L"", L"--to \"%s\"", L"https://h/c.run"}},
        {"upper-case names and text before the first section",
         "junk before\n[OLLAMA]\nPKG_URL=https://h/O\n",
         true,
         {L"", L"https://h/O", L"", L""}},
        {"an unreadable line ends the parse; what came before stays",
         "[ollama]\npkg_url=https://h/first\nthis line has no equals sign\ninstall_cmd=late\n",
         false,
         {L"", L"https://h/first", L"", L""}},
        {"no section at all", "pkg_url=https://h/x\n", false, {L"", L"", L"", L""}},
    };
    // Each case gets a new PackageConfig, because a failed load can leave earlier content
    // standing, and a value from the case before would then pass for a result of this one.
    for (const Case& c : cases) {
        ASSERT_TRUE(program.WriteDat("pelor_config.dat", c.text));
        PackageConfig config;
        EXPECT_EQ(LoadPackageConfig(config), c.parsed) << c.label;
        EXPECT_EQ(config.GetString(L"ollama", L"install_cmd"), c.values[0]) << c.label;
        EXPECT_EQ(config.GetString(L"ollama", L"pkg_url"), c.values[1]) << c.label;
        EXPECT_EQ(config.GetString(L"chatbox", L"install_cmd"), c.values[2]) << c.label;
        EXPECT_EQ(config.GetString(L"chatbox", L"pkg_url"), c.values[3]) << c.label;
    }
}

TEST_F(PackageConfigLoadTest, UnreadableFileKeepsThePreviousContent) {
    PackageConfig config;
    ASSERT_TRUE(program.WriteDat("pelor_config.dat", "[ollama]\npkg_url=https://h/kept\n"));
    ASSERT_TRUE(LoadPackageConfig(config));

    struct Case {
        const char* label;
        std::function<void()> spoil;
    };
    // WriteFile puts down the bytes as given, whereas WriteDat packs the text into a container.
    // The XXXX case therefore has readable text behind four wrong bytes, and the header-only case
    // has nothing behind its four bytes.
    const Case cases[] = {
        {"missing file", [&] { fs::remove(program.DataFile("pelor_config.dat")); }},
        {"unknown header", [&] { program.WriteFile("pelor_config.dat", "XXXX[ollama]\n"); }},
        {"header only", [&] { program.WriteFile("pelor_config.dat", "\xCF\xEE\x90\x80"); }},
        {"a folder of that name",
         [&] {
             fs::remove(program.DataFile("pelor_config.dat"));
             fs::create_directory(program.DataFile("pelor_config.dat"));
         }},
    };
    for (const Case& c : cases) {
        c.spoil();
        EXPECT_FALSE(LoadPackageConfig(config)) << c.label;
        EXPECT_EQ(config.GetString(L"ollama", L"pkg_url"), L"https://h/kept") << c.label;
        // Removes a file or a folder and accepts a path that is already gone, so each case starts
        // with the name free.
        fs::remove_all(program.DataFile("pelor_config.dat"));
    }
}

// The value carries the header's name: the cf round expects u-cf, the tmp round u-tmp. No line end
// follows the value, so a last line without one must be read too.
TEST_F(PackageConfigLoadTest, BothContainerHeadersAreRead) {
    for (const std::string header : {"cf", "tmp"}) {
        ASSERT_TRUE(program.WriteDat("pelor_config.dat", "[chatbox]\npkg_url=u-" + header, header));
        PackageConfig config;
        EXPECT_TRUE(LoadPackageConfig(config)) << header;
        EXPECT_EQ(config.GetString(L"chatbox", L"pkg_url"), cf::Utf8ToWide("u-" + header));
    }
}

// Each thread writes only its own slot of seen, so the array needs no lock. One distinct address
// in the set means that all eight got the same object. The joins come before the checks because a
// std::thread destroyed while joinable ends the program.
TEST_F(PackageConfigLoadTest, ProcessWideInstanceIsCreatedOnce) {
    constexpr int kThreads = 8;
    PackageConfig* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { seen[i] = &GetPackageConfig(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<PackageConfig*>(std::begin(seen), std::end(seen)).size(), 1u);
    EXPECT_EQ(seen[0], &GetPackageConfig());
    ASSERT_TRUE(LoadPackageConfig(GetPackageConfig()));
    EXPECT_EQ(GetPackageConfig().GetString(L"chatbox", L"install_cmd"), L"/S /D=\"%s\"");
}

// Refreshes against the stand-in resource server over HTTPS.
class PackageConfigRefreshTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. localBefore holds the packed bytes
    // read back from the disk, not the text, because the tests compare whole files.
    void SetUp() override {
        ASSERT_TRUE(peers.ok()) << peers.error();
        ASSERT_TRUE(program.WriteDat("pelor_config.dat", "[ollama]\npkg_url=https://local/copy\n"));
        localBefore = program.ReadFile("pelor_config.dat").value_or("");
    }
    // No file named after the copy besides the copy itself (temporary files get unique names).
    bool NoTemporaryLeft() const {
        for (const auto& entry : fs::directory_iterator(program.data())) {
            const std::string name = entry.path().filename().string();
            if (name != "pelor_config.dat" && name.rfind("pelor_config.dat", 0) == 0)
                return false;
        }
        return true;
    }
    bool PublishConfig(const std::string& text) const {
        const fs::path packed = out / "remote.dat";
        return testpeers::PackDat(text, packed) &&
               peers.Publish(kRemote, testpeers::ReadWholeFile(packed).value_or(""));
    }

    // program takes the address of peers, so peers has to be declared before it and is then also
    // destroyed after it.
    testenv::IsolatedUser user;
    testpeers::Peers peers;
    testpeers::ProgramFolder program{&peers};
    testenv::TempDir out;
    std::string localBefore;
};

TEST_F(PackageConfigRefreshTest, FreshCopyReplacesTheLocalFile) {
    ASSERT_TRUE(PublishConfig("[ollama]\npkg_url=https://remote/copy\n"));
    PackageConfig config;
    ASSERT_TRUE(LoadPackageConfig(config));
    EXPECT_EQ(config.GetString(L"ollama", L"pkg_url"), L"https://local/copy");

    ASSERT_TRUE(RefreshPackageConfig(config));
    EXPECT_TRUE(NoTemporaryLeft());
    // The refresh only replaces the file; the caller loads it when it wants the new values.
    EXPECT_EQ(config.GetString(L"ollama", L"pkg_url"), L"https://local/copy");
    ASSERT_TRUE(LoadPackageConfig(config));
    EXPECT_EQ(config.GetString(L"ollama", L"pkg_url"), L"https://remote/copy");

    // Read after both loads, so the single entry shows that loading makes no request of its own.
    const auto log = peers.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, kRemote);
    EXPECT_EQ(log[0].scheme, "https");
}

TEST_F(PackageConfigRefreshTest, FailedRefreshLeavesTheLocalFileAndNoTemporaryFile) {
    struct Case {
        const char* label;
        std::string behaviour;
    };
    // The last body has 4 * 1024 * 1024 + 1 = 4,194,305 characters, one more than 4 MiB. Chunked
    // transfer announces no total length, so the size shows only while the bytes arrive.
    const Case cases[] = {
        {"status 404 with a page", R"({"status": 404})"},
        {"status 500", R"({"status": 500, "body": "down"})"},
        {"redirect", R"({"redirect": "/elsewhere"})"},
        {"connection dropped", R"({"drop_after": 3})"},
        // A body that is not a container would leave the program unable to read its own file.
        {"not a container", R"({"body": "<html>captive portal</html>"})"},
        // No configuration is that large: an endless reply must not fill the disk.
        {"reply longer than any configuration",
         R"({"body": ")" + std::string(4 * 1024 * 1024 + 1, 'x') + R"(", "length": "chunked"})"},
    };
    PackageConfig config;
    for (const Case& c : cases) {
        ASSERT_TRUE(peers.SetBehaviour(kRemote, c.behaviour));
        EXPECT_FALSE(RefreshPackageConfig(config)) << c.label;
        // ReadFile gives an optional, which is unequal to the text when it is empty, so a deleted
        // file fails this check just as a changed one does.
        EXPECT_EQ(program.ReadFile("pelor_config.dat"), localBefore) << c.label;
        EXPECT_TRUE(NoTemporaryLeft()) << c.label;
    }
}

// The refresh has to give up by itself here; a wait without limit would keep this test from
// ending.
TEST_F(PackageConfigRefreshTest, ServerThatDoesNotAnswerIsGivenTenSeconds) {
    ASSERT_TRUE(peers.SetBehaviour(kRemote, R"({"hang": true})"));
    PackageConfig config;
    EXPECT_FALSE(RefreshPackageConfig(config));
    EXPECT_EQ(program.ReadFile("pelor_config.dat"), localBefore);
    EXPECT_TRUE(NoTemporaryLeft());
}

TEST_F(PackageConfigRefreshTest, StaleTemporaryFileIsDeletedFirst) {
    ASSERT_TRUE(PublishConfig("[chatbox]\npkg_url=https://remote/c\n"));
    ASSERT_TRUE(program.WriteFile("pelor_config.dat.tmp", std::string(4096, '#')));
    // A second name shows whether the stale file was deleted or written over in place.
    fs::create_hard_link(program.DataFile("pelor_config.dat.tmp"), out / "stale-link");

    PackageConfig config;
    ASSERT_TRUE(RefreshPackageConfig(config));
    // Writing into the old file would change what the link shows. Deleting the .tmp name leaves
    // the 4096 characters as they were and lowers the link count from 2 to 1.
    EXPECT_EQ(testpeers::ReadWholeFile(out / "stale-link"), std::string(4096, '#'));
    EXPECT_EQ(fs::hard_link_count(out / "stale-link"), 1u);
    ASSERT_TRUE(LoadPackageConfig(config));
    EXPECT_EQ(config.GetString(L"chatbox", L"pkg_url"), L"https://remote/c");
}

#ifndef _WIN32
// PREFIX/bin and PREFIX/share are a Linux install; on Windows the program lives in one folder.
TEST_F(PackageConfigRefreshTest, InstalledProgramKeepsItsRefreshedCopyInTheUsersStateFolder) {
    // PREFIX/bin with the shipped files in PREFIX/share/pelorin/data, as packages have it.
    const fs::path prefix = out / "usr";
    fs::create_directories(prefix / "bin");
    // The recursive copy below makes the data folder but not its parents, so share/pelorin must
    // exist before it.
    fs::create_directories(prefix / "share/pelorin");
    fs::copy(program.data(), prefix / "share/pelorin/data", fs::copy_options::recursive);
    testenv::ScopedEnv installed("PELORIN_PROGRAM_DIR", (prefix / "bin").string());
    const fs::path shipped = prefix / "share/pelorin/data/pelor_config.dat";
    const fs::path refreshed = user.state() / "pelorin/data/pelor_config.dat";

    // Before the refresh the user's folder holds no copy and the shipped one is read; afterwards
    // the refreshed copy wins, although the shipped file is still there.
    PackageConfig config;
    ASSERT_TRUE(LoadPackageConfig(config));
    EXPECT_EQ(config.GetString(L"ollama", L"pkg_url"), L"https://local/copy");
    ASSERT_TRUE(PublishConfig("[ollama]\npkg_url=https://remote/copy\n"));
    ASSERT_TRUE(RefreshPackageConfig(config));
    EXPECT_EQ(testpeers::ReadWholeFile(shipped), localBefore) << "shipped file left as it was";
    ASSERT_TRUE(fs::exists(refreshed));
    ASSERT_TRUE(LoadPackageConfig(config));
    EXPECT_EQ(config.GetString(L"ollama", L"pkg_url"), L"https://remote/copy");
    EXPECT_FALSE(fs::exists(prefix / "bin/data"));
}
#endif

TEST_F(PackageConfigRefreshTest, RefreshWorksWithoutALocalFile) {
    fs::remove(program.DataFile("pelor_config.dat"));
    ASSERT_TRUE(PublishConfig("[ollama]\ninstall_cmd=/quiet \"%s\"\n"));
    PackageConfig config;
    EXPECT_FALSE(LoadPackageConfig(config));
    ASSERT_TRUE(RefreshPackageConfig(config));
    ASSERT_TRUE(LoadPackageConfig(config));
    EXPECT_EQ(config.GetString(L"ollama", L"install_cmd"), L"/quiet \"%s\"");
}

} // namespace
