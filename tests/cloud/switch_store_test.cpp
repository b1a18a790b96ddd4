/*
 * Writes switch files into a temporary folder, loads them through a SwitchStore and checks which
 * copy was used, how names are matched and what a failed load leaves behind. The fixture gives the
 * store two paths, one for the downloaded copy and one for the built-in copy; a test fills
 * neither, one or both, calls Load() and then queries. A changed file or configuration is followed
 * by another Load() before the next query. The rollout draw is fixed at 0 unless a test replaces
 * it, so percentages give repeatable results.
 */
#include "cloud/switch_store.h"

#include "switch_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace switchtest;

class SwitchStoreFiles : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are built from it, and members initialise in
    // declaration order.
    testenv::TempDir dir;
    fs::path downloaded = dir / "switch_config.dat";
    fs::path builtIn = dir / "data" / "switch_config.dat";
    SwitchStore store;

    void SetUp() override {
        store.Configure(0, downloaded.wstring(), builtIn.wstring(), {});
        // A draw of 0 falls inside shares such as 40 or 50 percent, so those switches read on,
        // while a switch at 0 percent still reads off.
        store.SetRolloutDraw([] { return 0; });
    }

    // on="0" matches the try number 0 set in SetUp, so the switch is on. The extra attributes are
    // pasted in as they are and must be valid XML.
    static std::string OneSwitch(const std::string& name, const std::string& extra = "") {
        return SwitchXml("report", "<switch name=\"" + name + "\" on=\"0\" " + extra + "/>");
    }
};

// The copies hold different names, so the queries show which file was loaded and also that the two
// are not merged.
TEST_F(SwitchStoreFiles, TheDownloadedCopyWinsOverTheBuiltInOne) {
    ASSERT_TRUE(WriteFile(downloaded, PackSwitchFile(OneSwitch("fresh"))));
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(OneSwitch("shipped"))));
    EXPECT_TRUE(store.Load());
    EXPECT_TRUE(store.IsOn(L"report", L"fresh"));
    EXPECT_FALSE(store.IsOn(L"report", L"shipped"));
}

TEST_F(SwitchStoreFiles, WithoutADownloadedCopyTheBuiltInOneIsUsed) {
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(OneSwitch("shipped"))));
    EXPECT_TRUE(store.Load());
    EXPECT_TRUE(store.IsOn(L"report", L"shipped"));
}

struct BadCopy {
    const char* what;
    std::string bytes;
};

class UnloadableDownloadedCopies : public SwitchStoreFiles,
                                   public ::testing::WithParamInterface<BadCopy> {};

TEST_P(UnloadableDownloadedCopies, FallBackToTheBuiltInCopy) {
    ASSERT_TRUE(WriteFile(downloaded, GetParam().bytes));
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(OneSwitch("shipped"))));
    EXPECT_TRUE(store.Load());
    EXPECT_TRUE(store.IsOn(L"report", L"shipped"));
}

// The cases break the file at different layers: no bytes, the container header without a body,
// text without that header, and containers whose text does not parse. The labels become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Copies, UnloadableDownloadedCopies,
    ::testing::Values(BadCopy{"empty", ""}, BadCopy{"header_only", "\xCF\xEE\x90\x80"},
                      BadCopy{"unknown_header", "<switches/>"},
                      BadCopy{"container_of_no_xml", PackSwitchFile("this is not xml")},
                      BadCopy{"container_of_broken_xml", PackSwitchFile("<switches><group>")}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SwitchStoreFiles, ADownloadedCopyThatIsAFolderIsSkipped) {
    // The path then exists but cannot be read as a file, which must count the same as having no
    // copy.
    fs::create_directories(downloaded);
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(OneSwitch("shipped"))));
    EXPECT_TRUE(store.Load());
    EXPECT_TRUE(store.IsOn(L"report", L"shipped"));
}

TEST_F(SwitchStoreFiles, WhenNoCopyIsXmlEverySwitchReadsOff) {
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(OneSwitch("shipped"))));
    ASSERT_TRUE(store.Load());
    ASSERT_TRUE(store.IsOn(L"report", L"shipped"));

    ASSERT_TRUE(WriteFile(downloaded, PackSwitchFile("garbage")));
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile("more garbage")));
    // Both files can be read but neither parses, and this clears the set loaded before. Contrast
    // the next test, where no file can be read and the old set stays.
    EXPECT_FALSE(store.Load());
    EXPECT_FALSE(store.IsOn(L"report", L"shipped"));
    EXPECT_EQ(store.GetPercent(L"report", L"shipped"), 0);
}

TEST_F(SwitchStoreFiles, WhenNoCopyCanBeReadTheSwitchesStayAsTheyWere) {
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(OneSwitch("shipped"))));
    ASSERT_TRUE(store.Load());
    fs::remove(builtIn);
    EXPECT_FALSE(store.Load());
    EXPECT_TRUE(store.IsOn(L"report", L"shipped"));
}

TEST_F(SwitchStoreFiles, NothingToLoadLeavesEverythingOff) {
    EXPECT_FALSE(store.Load());
    EXPECT_FALSE(store.IsOn(L"report", L"main_page_detail_report_switch"));
    EXPECT_EQ(store.GetPercent(L"report", L"main_page_detail_report_switch"), 0);

    // This store has never been given any paths, so both ways of loading must fail rather than
    // crash.
    SwitchStore unconfigured;
    EXPECT_FALSE(unconfigured.Load());
    EXPECT_FALSE(unconfigured.LoadFile(L""));
}

TEST_F(SwitchStoreFiles, SwitchNamesIgnoreCaseAndGroupNamesDoNot) {
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(OneSwitch("Main_Page", "percent=\"40\""))));
    ASSERT_TRUE(store.Load());
    EXPECT_TRUE(store.IsOn(L"report", L"main_page"));
    EXPECT_TRUE(store.IsOn(L"report", L"MAIN_PAGE"));
    // The percentage shows that the entry itself was found, because a name that is missing gives
    // 0.
    EXPECT_EQ(store.GetPercent(L"report", L"main_PAGE"), 40);
    EXPECT_FALSE(store.IsOn(L"Report", L"main_page"));
    EXPECT_EQ(store.GetPercent(L"REPORT", L"main_page"), 0);
}

TEST_F(SwitchStoreFiles, TheFirstSwitchOfANameAnswers) {
    // The names differ only in case, so they count as one. If the last entry won, the switch would
    // read on with 100 percent.
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(SwitchXml(
                                       "report", R"(<switch name="s" on="0" percent="0"/>)"
                                                 R"(<switch name="S" on="0" percent="100"/>)"))));
    ASSERT_TRUE(store.Load());
    EXPECT_FALSE(store.IsOn(L"report", L"s"));
    EXPECT_EQ(store.GetPercent(L"report", L"s"), 0);
}

TEST_F(SwitchStoreFiles, TheTryNoAndIdentityOfTheConfigurationDecide) {
    // Both switches need try number 3, and "chan" also needs a matching tid1, where "ABC" in the
    // identity matches "abc" in the file.
    ASSERT_TRUE(WriteFile(
        builtIn, PackSwitchFile(SwitchXml(
                     "g", R"(<switch name="pkg" on="3"/>)"
                          R"(<switch name="chan" on="3"><productid tid1="abc"/></switch>)"))));
    SwitchIdentity identity;
    identity.tid1 = L"ABC";
    store.Configure(3, downloaded.wstring(), builtIn.wstring(), identity);
    ASSERT_TRUE(store.Load());
    EXPECT_EQ(store.TryNo(), 3);
    EXPECT_TRUE(store.IsOn(L"g", L"pkg"));
    EXPECT_TRUE(store.IsOn(L"g", L"chan"));

    store.Configure(0, downloaded.wstring(), builtIn.wstring(), identity);
    ASSERT_TRUE(store.Load());
    EXPECT_FALSE(store.IsOn(L"g", L"pkg"));
}

TEST_F(SwitchStoreFiles, EveryLoadDrawsAfresh) {
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(OneSwitch("half", "percent=\"50\""))));
    int draw = 0;
    // The draw is captured by reference, so changing the local variable changes what the next
    // Load() gets. At 50 percent a draw of 0 is in and 60 is out, while GetPercent keeps giving
    // the configured 50.
    store.SetRolloutDraw([&] { return draw; });
    ASSERT_TRUE(store.Load());
    EXPECT_TRUE(store.IsOn(L"report", L"half"));
    draw = 60;
    ASSERT_TRUE(store.Load());
    EXPECT_FALSE(store.IsOn(L"report", L"half"));
    EXPECT_EQ(store.GetPercent(L"report", L"half"), 50);
}

TEST_F(SwitchStoreFiles, QueriesDuringReloadsSeeWholeSwitchSets) {
    std::string switches;
    // The query below asks for s49, the last of the fifty, since a set that was visible while
    // still being filled would most likely lack it.
    for (int i = 0; i < 50; ++i)
        switches += "<switch name=\"s" + std::to_string(i) + "\" on=\"0\"/>";
    ASSERT_TRUE(WriteFile(builtIn, PackSwitchFile(SwitchXml("report", switches))));
    ASSERT_TRUE(store.Load());

    std::atomic<bool> done{false};
    std::thread reloader([&] {
        for (int i = 0; i < 100; ++i)
            store.Load();
        done = true;
    });
    int misses = 0;
    while (!done) {
        if (!store.IsOn(L"report", L"s49"))
            ++misses;
    }
    // A joinable thread must be joined before it is destroyed, or the program terminates, so no
    // ASSERT may return between its start and this line.
    reloader.join();
    EXPECT_EQ(misses, 0);
}

} // namespace
