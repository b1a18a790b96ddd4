/*
 * Runs resource start-up against a temporary program folder and checks which definition of a skin,
 * style or string ends up in the shared pools. The fixture writes loose XML tables and switches
 * the locator to the tests' own bundle; a test then calls Start, and its lookups show whether the
 * built-in, loose or extension table won. The pools and the locator are process-wide, so TearDown
 * empties or restores them. Loose files have to be written before the Start that is to read them.
 */
#include "ui/paint/png_pool.h"
#include "ui/paint/shared_tables.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/style.h"
#include "ui/resources/resource_locator.h"
#include "ui/resources/string_table.h"

#include "common/test_env.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace ui;

// The tests' own bundle holds 10000-10003; loose files go to <program>/data/res.
class SharedTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& locator = BkResourceLocator::Instance();
        // Both settings are saved before anything changes them: the prefix is swapped just below,
        // and Start moves the resource folder.
        oldPrefix_ = locator.GetBundlePrefix();
        oldFolder_ = locator.GetResFolder();
        locator.SetBundlePrefix("/pelorin-test/res/");
        std::filesystem::create_directories(program / "data" / "res");
        Loose("10000.xml", "<skins><gradation name=\"shared\"/><gradation name=\"loose_only\"/>"
                           "</skins>");
        Loose("10001.xml", "<style><class name=\"title\" crtext=\"0000FF\"/>"
                           "<class name=\"loose_class\" font=\"0400\"/></style>");
        Loose("10002.xml", "<string><s id=\"1\">loose one</s><s id=\"3\">loose three</s></string>");
        // The root element is left open, so this table cannot be parsed; Start(L"11", L"1") must
        // still find the second branding under id 1.
        Loose("10003.xml", "<string><s id=\"1\">broken");
    }
    void TearDown() override {
        auto& locator = BkResourceLocator::Instance();
        locator.SetBundlePrefix(oldPrefix_);
        locator.SetResFolder(oldFolder_);
        BkSkinPool::Instance().Clear();
        BkStylePool::Instance().Reset();
        BkString::Instance().Clear();
        BkPngPool::Instance().Clear();
        BkPngPool::Instance().SetPerScaleSearch(L"", L"");
    }
    void Loose(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a later Start reads it.
        std::ofstream(program / "data" / "res" / name) << text;
    }
    void Start(const wchar_t* tid1 = L"", const wchar_t* tid2 = L"") {
        StartUiResources(program.path().wstring() + L"/", L"app", tid1, tid2);
    }

    testenv::TempDir program;

private:
    std::string oldPrefix_;
    std::wstring oldFolder_;
};

TEST_F(SharedTablesTest, BuiltInTablesWinAndLooseFilesOnlyAdd) {
    Start();
    EXPECT_EQ(BkResourceLocator::Instance().GetResFolder(),
              program.path().wstring() + L"/data/res");
    const BkSkinPool& skins = BkSkinPool::Instance();
    ASSERT_NE(skins.FindSkin("shared"), nullptr);
    EXPECT_STREQ(skins.FindSkin("shared")->GetClassName(), "png") << "built-in first";
    EXPECT_NE(skins.FindSkin("builtin_only"), nullptr);
    EXPECT_NE(skins.FindSkin("loose_only"), nullptr);

    const BkStylePool& styles = BkStylePool::Instance();
    // Colours are held with red in the low byte: FF0000 becomes 0x0000FF, while the loose 0000FF
    // would have become 0xFF0000.
    EXPECT_EQ(styles.FindStyle("title").crtext, 0x0000FF) << "FF0000 of the built-in class";
    EXPECT_EQ(styles.FindStyle("title").font, 0x0200);
    EXPECT_EQ(styles.FindStyle("loose_class").font, 0x0400);
    EXPECT_TRUE(styles.Has(""));

    const BkString& strings = BkString::Instance();
    EXPECT_EQ(strings.Lookup(1), L"first branding");
    EXPECT_EQ(strings.Lookup(2), L"built-in two");
    EXPECT_EQ(strings.Lookup(3), L"loose three");
}

TEST_F(SharedTablesTest, ChannelChoosesTheTableAndBrokenDocumentsAreSkipped) {
    Start(L"11", L"1");
    EXPECT_EQ(BkString::Instance().Lookup(1), L"second branding");
    EXPECT_EQ(BkString::Instance().Lookup(2), L"") << "the other table is not loaded";
    // Starting again in the same process must switch the branding back, so the earlier value of id
    // 1 may not linger.
    Start(L"11", L"2");
    EXPECT_EQ(BkString::Instance().Lookup(1), L"first branding");
}

TEST_F(SharedTablesTest, ExtensionTablesOverrideReplaceAndAdd) {
    Loose("160010.xml", "<string><s id=\"1\">extended</s><s id=\"9\">nine</s></string>");
    Loose("160011.xml",
          "<skins><gradation name=\"shared\"/><gradation name=\"ext_skin\"/></skins>");
    Loose("160012.xml", "<style><class name=\"title\" crtext=\"00FF00\"/>"
                        "<class name=\"ext_class\" font=\"0100\"/></style>");
    Start();
    EXPECT_EQ(BkString::Instance().Lookup(1), L"extended");
    EXPECT_EQ(BkString::Instance().Lookup(9), L"nine");
    // An extension skin replaces the one of the same name, as a string does, whereas the style
    // checked below keeps its earlier colour.
    EXPECT_STREQ(BkSkinPool::Instance().FindSkin("shared")->GetClassName(), "gradation");
    EXPECT_NE(BkSkinPool::Instance().FindSkin("ext_skin"), nullptr);
    EXPECT_EQ(BkStylePool::Instance().FindStyle("title").crtext, 0x0000FF) << "first wins";
    EXPECT_EQ(BkStylePool::Instance().FindStyle("ext_class").font, 0x0100);
}

TEST_F(SharedTablesTest, ProgramBundleLoadsItsOwnStrings) {
    BkResourceLocator::Instance().SetBundlePrefix(BkResourceLocator::kProgramBundlePrefix);
    Start(L"11", L"1");
    EXPECT_EQ(BkString::Instance().Lookup(12), L"DS");
    // A %strN% reference is replaced by string N, and the text between references is kept.
    EXPECT_EQ(SubstituteStringRefs(L"%str11% - %str12%"), L"Pelorin - DS");
    Start();
    EXPECT_EQ(SubstituteStringRefs(L"%str10%客服"), L"Pelorin-满血版客服");
}

} // namespace
