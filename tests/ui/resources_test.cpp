/*
 * Checks how the program's documents are found and read: the search for a resource in the bundle
 * and then among loose files, the string table with its numbered references, the layer parser and
 * the XML nesting limit. The parser is observed through RecordingHost, which stores what it is
 * told instead of building views: ParseLayer resets it, loads and places the sections, then
 * reports completion. Locator tests use a locator of their own, while the layout loading test
 * works on the process-wide one and therefore saves and restores its settings.
 */
#include "ui/paint/skin_pool.h"
#include "ui/paint/style.h"
#include "ui/resources/layer.h"
#include "ui/resources/resource_locator.h"
#include "ui/resources/string_table.h"
#include "ui/resources/xml_document.h"

#include "common/test_env.h"
#include "support/utf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace {

using ui::BkResourceLocator;

// A locator over the tests' own bundle and a temporary loose-file folder.
class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        locator.SetBundlePrefix("/pelorin-test/res/");
        locator.SetResFolder(dir.wstr());
    }
    void WriteLoose(const std::string& name, const std::string& text) {
        // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of
        // the statement, so the file is complete before the locator reads it.
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    testenv::TempDir dir;
    BkResourceLocator locator;
};

TEST_F(LocatorTest, BuiltInDocumentIsFoundBeforeALooseFile) {
    WriteLoose("101.xml", "<layer title=\"loose\"/>");
    const auto single = locator.LoadResourceData(101, "xml");
    ASSERT_TRUE(single);
    EXPECT_NE(single->find("built-in"), std::string::npos);

    const auto all = locator.CollectResourceData(101, "xml");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[0].find("built-in"), std::string::npos) << "built-in first";
    EXPECT_NE(all[1].find("loose"), std::string::npos);
}

TEST_F(LocatorTest, LooseFilesServeWhatTheBundleLacks) {
    // The length is given because the text contains a zero byte; without it the string would end
    // after 4 of the 6 bytes.
    WriteLoose("555.png", std::string("\x89PNG\0\1", 6));
    const auto bytes = locator.LoadResourceData(555, "png");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 6u) << "read whole, zero bytes included";
    EXPECT_FALSE(locator.LoadResourceData(556, "png"));
    EXPECT_FALSE(locator.LoadResourceData(555, "jpg")) << "the type is part of the name";
    EXPECT_TRUE(locator.CollectResourceData(556, "xml").empty());

    locator.SetResFolder(L"");
    EXPECT_FALSE(locator.LoadResourceData(555, "png")) << "no folder, no loose files";
}

TEST(ProgramBundleTest, CarriesBothBrandingTables) {
    BkResourceLocator locator; // the program's own prefix
    for (const int id : {10000, 10001, 10002, 10003})
        EXPECT_TRUE(locator.LoadResourceData(id, "xml")) << id;
    // Separate tables, because with overriding off the ids of the first document would hide those
    // of the second in a shared one. Id 12 shows which document was read: DeepSeek in one, DS in
    // the other.
    ui::BkString first;
    ui::BkString second;
    ASSERT_TRUE(first.AddDocument(*locator.LoadResourceData(10002, "xml"), false));
    ASSERT_TRUE(second.AddDocument(*locator.LoadResourceData(10003, "xml"), false));
    EXPECT_EQ(first.Lookup(10), L"Pelorin-满血版");
    EXPECT_EQ(first.Lookup(11), L"Pelorin");
    EXPECT_EQ(first.Lookup(12), L"DeepSeek");
    EXPECT_EQ(second.Lookup(10), L"Pelorin-满血版");
    EXPECT_EQ(second.Lookup(12), L"DS");
}

TEST(StringTableTest, ChannelChoosesTheBrandingTable) {
    struct Case {
        const wchar_t* tid1;
        const wchar_t* tid2;
        int table;
    };
    // Of these pairs just the exact 11 and 1 selects 10003. A trailing blank or a leading zero
    // already falls back to 10002, so the values must not be trimmed or compared as numbers.
    const Case cases[] = {{L"11", L"1", 10003}, {L"11", L"2", 10002},  {L"1", L"1", 10002},
                          {L"", L"", 10002},    {L"11 ", L"1", 10002}, {L"011", L"1", 10002}};
    for (const auto& c : cases)
        EXPECT_EQ(ui::ChooseStringTableId(c.tid1, c.tid2), c.table)
            << cf::WideToUtf8(c.tid1) << "/" << cf::WideToUtf8(c.tid2);
}

TEST(StringTableTest, FirstDefinitionWinsUnlessOverriding) {
    ui::BkString table;
    // A byte order mark in front is accepted. Ids 1, 2 and 3 are stored, 0 and x are not; the
    // second document adds 4 and leaves 1 alone, which makes the size of 4 checked below.
    EXPECT_TRUE(table.AddDocument("\xEF\xBB\xBF<string><s id=\"1\">one</s><s id=\"2\">two</s>"
                                  "<s id=\"0\">zero</s><s id=\"x\">bad</s><s id=\"3\"/></string>",
                                  false));
    EXPECT_TRUE(
        table.AddDocument("<string><s id=\"1\">uno</s><s id=\"4\">four</s></string>", false));
    EXPECT_EQ(table.Lookup(1), L"one");
    EXPECT_EQ(table.Lookup(4), L"four");
    EXPECT_EQ(table.Lookup(3), L"") << "an entry without text is empty";
    EXPECT_EQ(table.Size(), 4u) << "ids that are not positive are skipped";
    EXPECT_TRUE(table.AddDocument("<string><s id=\"1\">eins</s></string>", true));
    EXPECT_EQ(table.Lookup(1), L"eins");
    // A wrong root element and a document cut short are both refused, and the last check shows
    // that neither changed the entry although overriding was on.
    EXPECT_FALSE(table.AddDocument("<skins/>", true));
    EXPECT_FALSE(table.AddDocument("<string><s id=\"1\">", true));
    EXPECT_EQ(table.Lookup(1), L"eins");
}

TEST(StringTableTest, SubstitutionTable) {
    ui::BkString table;
    table.Set(10, L"Pelorin-满血版");
    table.Set(11, L"P");
    table.Set(12, L"DeepSeek");
    struct Case {
        const wchar_t* text;
        const wchar_t* expected;
    };
    // The scan goes on behind each inserted text, so adjacent tokens work whether a replacement is
    // shorter or longer than its token. A token whose number has no entry vanishes, while one
    // without a positive number ends the scan: a valid %str10% after it stays as written.
    const Case cases[] = {
        {L"%str10%客服", L"Pelorin-满血版客服"},
        {L"%str11%%str12%", L"PDeepSeek"}, // the first replacement is shorter than its token
        {L"a%str12%b%str11%c", L"aDeepSeekbPc"},
        {L"%str99%x", L"x"},                      // no entry: empty
        {L"%str0%x %str10%", L"%str0%x %str10%"}, // not positive: stops, stays
        {L"%strab% %str10%", L"%strab% %str10%"},
        {L"%str10%-%str11", L"Pelorin-满血版-%str11"}, // no closing "%": stays
        {L"100%", L"100%"},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::SubstituteStringRefs(c.text, table), c.expected) << cf::WideToUtf8(c.text);

    // A replacement that itself looks like a reference is not expanded again.
    table.Set(13, L"%str11%");
    // The result still reads %str11% even though 11 has an entry, so an entry that refers to
    // itself can't make the substitution loop.
    EXPECT_EQ(ui::SubstituteStringRefs(L"%str13%!", table), L"%str11%!");
}

// A host that records what the layer parser asks of it.
class RecordingHost : public ui::ILayerHost {
public:
    ui::LayerDescription& Layer() override { return layer; }
    // Forgets the earlier layout, so a host used for several parses shows just the latest. The two
    // counters are not cleared, as they count over the life of the host.
    void ResetLayout() override {
        layer = {};
        loaded.clear();
        pos.clear();
        ++resets;
    }
    bool LoadSection(ui::LayerSection section, const TiXmlElement& element, int dpiAware) override {
        // Lets a test make a section fail. Nothing is recorded in that case, so loaded holds only
        // sections that succeeded.
        if (element.Attribute("fail"))
            return false;
        loaded[section] = dpiAware;
        return true;
    }
    void SetSectionPos(ui::LayerSection section, const std::string& text) override {
        pos[section] = text;
    }
    void OnLayoutLoaded() override { ++completions; }

    ui::LayerDescription layer;
    std::map<ui::LayerSection, int> loaded;
    std::map<ui::LayerSection, std::string> pos;
    int resets = 0;
    int completions = 0;
};

struct StyleCase {
    const char* name;
    const char* attributes;
    std::uint32_t style;
    std::uint32_t exStyle;
    bool resizable;
    bool movable;
    bool holdSize;
};

TEST(ParseLayerTest, StyleBitsTable) {
    // The bits add up: resize adds 0x50000 to the style, and layered and appwin add 0x80000 and
    // 0x40000 to 0x300, giving 0xC0300. noborder replaces 0x300 by 0x88. child sets a style of its
    // own and keeps only appwin in the extended one; resize and nomove then leave their flags at
    // the defaults.
    const StyleCase cases[] = {
        {"plain", "", 0x00020000, 0x300, false, true, false},
        {"resize", "resize=\"1\"", 0x00070000, 0x300, true, true, false},
        {"noborder", "noborder=\"1\"", 0x00020000, 0x88, false, true, false},
        {"layered app window", "layered=\"1\" appwin=\"1\"", 0x00020000, 0xC0300, false, true,
         false},
        {"child beats noborder and layered", "child=\"1\" noborder=\"1\" layered=\"1\"", 0x46000000,
         0, false, true, false},
        {"child keeps appwin", "child=\"1\" appwin=\"1\" nomove=\"1\" resize=\"1\"", 0x46000000,
         0x40000, false, true, false},
        {"nomove and holdsize", "nomove=\"1\" holdsize=\"2\"", 0x00020000, 0x300, false, false,
         true},
        {"numbers that do not parse read 0", "resize=\"yes\" noborder=\"x\"", 0x00020000, 0x300,
         false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        ASSERT_TRUE(ui::ParseLayer(host, std::string("<layer ") + c.attributes + "/>"));
        EXPECT_EQ(host.layer.style, c.style);
        EXPECT_EQ(host.layer.exStyle, c.exStyle);
        EXPECT_EQ(host.layer.resizable, c.resizable);
        EXPECT_EQ(host.layer.movable, c.movable);
        EXPECT_EQ(host.layer.holdSize, c.holdSize);
        EXPECT_TRUE(host.layer.loaded);
        EXPECT_EQ(host.completions, 1);
    }
}

TEST(ParseLayerTest, AttributesTitleAndScaling) {
    // ParseLayer is given no string table, so the title's reference is looked up in the shared
    // one.
    ui::BkString::Instance().Set(10, L"Pelorin-满血版");
    RecordingHost host;
    ASSERT_TRUE(ui::ParseLayer(host, "<layer frame=\"bg\" title=\"%str10%客服\" width=\"836\" "
                                     "height=\"640\" min_width=\"300\" min_height=\"x\" "
                                     "dpiaware=\"1\" unknown=\"7\"/>"));
    EXPECT_EQ(host.layer.frame, "bg");
    EXPECT_EQ(host.layer.title, L"Pelorin-满血版客服");
    EXPECT_EQ(host.layer.width, 836) << "scaling off";
    EXPECT_EQ(host.layer.minWidth, 300);
    EXPECT_EQ(host.layer.minHeight, 0);
    EXPECT_EQ(host.layer.dpiAware, 1);

    // Scaling takes effect here with the switch on, a process name equal to the supported one, and
    // 144 DPI, which is 144 / 96 = 1.5: 836 becomes 1254 and 640 becomes 960.
    ui::DpiCoreSettings on;
    on.scalingSwitch = 1;
    on.supportProcess = L"pelorin";
    const ui::BkDpiManager scaled(on, L"pelorin", {true, true, 144});
    ASSERT_TRUE(ui::ParseLayer(host,
                               "<layer width=\"836\" height=\"640\" min_width=\"300\" "
                               "dpiaware=\"1\"/>",
                               nullptr, scaled));
    EXPECT_EQ(host.layer.width, 1254);
    EXPECT_EQ(host.layer.height, 960);
    EXPECT_EQ(host.layer.minWidth, 300) << "the lower bound is not scaled";
    // The host still holds a DPI-aware layer from the parse before, so this also shows that the
    // reset clears the flag.
    ASSERT_TRUE(ui::ParseLayer(host, "<layer width=\"836\"/>", nullptr, scaled));
    EXPECT_EQ(host.layer.width, 836) << "a layer that is not DPI-aware keeps its size";
}

TEST(ParseLayerTest, SectionRulesTable) {
    using S = ui::LayerSection;
    struct Case {
        const char* name;
        const char* body;
        std::map<S, std::string> pos;
        bool headerFull;
        bool fills;
    };
    // Positions read left, top, right, bottom. A minus sign measures from the far edge, so -0 is
    // the edge itself and a footer of 60 starts at -60, while a plain 0 as bottom leaves a header
    // with no height. FULL is accepted in upper or lower case.
    const Case cases[] = {
        {"three sections",
         "<header height=\"40\"/><body/><footer height=\"60\"/>",
         {{S::Header, "0,0,-0,40"}, {S::Body, "0,0,-0,-0"}, {S::Footer, "0,-60,-0,-0"}},
         false,
         false},
        {"full header alone fills the window",
         "<header height=\"FULL\"/>",
         {{S::Header, "0,0,-0,-0"}},
         true,
         true},
        {"full header with a body is 0 high",
         "<header height=\"full\"/><body/>",
         {{S::Header, "0,0,-0,0"}, {S::Body, "0,0,-0,-0"}},
         true,
         false},
        {"a section that fails to load is not placed",
         "<header height=\"10\" fail=\"1\"/><body/>",
         {{S::Body, "0,0,-0,-0"}},
         false,
         false},
        {"no sections", "", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        ASSERT_TRUE(
            ui::ParseLayer(host, std::string("<layer dpiaware=\"1\">") + c.body + "</layer>"));
        EXPECT_EQ(host.pos, c.pos);
        EXPECT_EQ(host.layer.headerIsFull, c.headerFull);
        EXPECT_EQ(host.layer.headerFillsWindow, c.fills);
        EXPECT_EQ(host.layer.hasHeader, c.pos.count(S::Header) > 0);
        EXPECT_EQ(host.layer.hasBody, c.pos.count(S::Body) > 0);
        EXPECT_EQ(host.layer.hasFooter, c.pos.count(S::Footer) > 0);
        for (const auto& [section, dpiAware] : host.loaded)
            EXPECT_EQ(dpiAware, 1) << "sections take the layer's dpiaware";
    }
}

TEST(ParseLayerTest, RejectsWhatIsNotALayerAndTellsWhere) {
    RecordingHost host;
    // A successful parse comes first, so there is a width of 5 to lose and a completion count of 1
    // that the three refusals must not raise.
    ASSERT_TRUE(ui::ParseLayer(host, "<layer width=\"5\"><body/></layer>"));
    ui::XmlError error;
    EXPECT_FALSE(ui::ParseLayer(host, "<layer>\n  <body>\n</layer>", &error));
    EXPECT_FALSE(host.layer.loaded) << "the previous layout is forgotten";
    EXPECT_EQ(host.layer.width, 0);
    EXPECT_GT(error.line, 1);
    EXPECT_FALSE(error.message.empty());

    EXPECT_FALSE(ui::ParseLayer(host, "<skins/>", &error));
    EXPECT_FALSE(ui::ParseLayer(host, "", &error));
    EXPECT_EQ(host.completions, 1);
}

// `levels` elements named `name`, each inside the one before, on one line.
std::string Nested(const std::string& name, int levels) {
    // The start tags come first, then the end tags. With a one-letter name each start tag takes 3
    // columns, so tag n begins at column 1 + 3 * (n - 1).
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "<" + name + ">";
    for (int i = 0; i < levels; ++i)
        text += "</" + name + ">";
    return text;
}

std::string Repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(XmlDocumentTest, NestingDeeperThanTheLimitIsRefusedAndTellsWhere) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
        int line, column; // of the start tag one level too deep
    };
    const std::string many = Repeated("<a>", 40000);
    // The limit is 256 levels with the root counted. Below r, 255 nested a elements fit and the
    // 256th, at column 1 + 3 * 255 = 766, is one too many. With b in between, the 255th a is
    // refused at column 767: the wide character counts as one column despite its 3 bytes, b takes
    // 3, and the 254 tags before it take 762.
    const Case cases[] = {
        {"40000 levels", "<r>\n" + Nested("a", 40000) + "</r>", false, 2, 1 + 3 * 255},
        {"one level too many", "<r>\n" + Nested("a", 256) + "</r>", false, 2, 1 + 3 * 255},
        {"at the limit", "<r>\n" + Nested("a", 255) + "</r>", true, 0, 0},
        {"after wide characters", "<r>\n\xE6\xA0\x87<b>" + Nested("a", 255) + "</b></r>", false, 2,
         1 + 1 + 3 + 3 * 254},
        {"unclosed", "<r>" + many, false, 1, 4 + 3 * 255},
        {"empty elements nest nothing", "<r>" + Repeated("<a/>", 40000) + "</r>", true, 0, 0},
        {"in a comment", "<r><!--" + many + "--></r>", true, 0, 0},
        {"in a CDATA section", "<r><![CDATA[" + many + "]]></r>", true, 0, 0},
        {"in attribute values", "<r v='" + many + "' w=\">\"><a/></r>", true, 0, 0},
        {"in a declaration", "<?xml version=\"1.0\"?><!DOCTYPE r><r/>", true, 0, 0},
    };
    for (const Case& c : cases) {
        TiXmlDocument doc;
        ui::XmlError error;
        EXPECT_EQ(ui::ParseXmlDocument(c.text, doc, &error), c.parses) << c.name;
        if (c.parses)
            continue;
        EXPECT_EQ(error.line, c.line) << c.name;
        EXPECT_EQ(error.column, c.column) << c.name;
        EXPECT_NE(error.message.find("deep"), std::string::npos) << c.name << ": " << error.message;
    }
}

TEST(XmlDocumentTest, EveryKindOfDocumentRefusesDeepNesting) {
    // Far beyond the limit, but well-formed and placed below the root element each loader expects,
    // so neither broken syntax nor a wrong root explains the refusal.
    const std::string deep = Nested("a", 40000);
    RecordingHost host;
    const std::pair<const char*, std::function<bool()>> kinds[] = {
        {"layout",
         [&] { return ui::ParseLayer(host, "<layer><body>" + deep + "</body></layer>"); }},
        {"strings",
         [&] {
             return ui::BkString::Instance().AddDocument(
                 "<string><s id=\"1\">" + deep + "</s></string>", false);
         }},
        {"styles",
         [&] { return ui::BkStylePool::Instance().AddDocument("<style>" + deep + "</style>"); }},
        {"skins",
         [&] { return ui::BkSkinPool::Instance().AddSkins("<skins>" + deep + "</skins>", false); }},
    };
    for (const auto& [name, load] : kinds)
        EXPECT_FALSE(load()) << name;
}

TEST(LoadLayoutTest, UsesTheBuiltInLayoutBeforeALooseOne) {
    testenv::TempDir dir;
    std::ofstream(dir / "101.xml") << "<layer title=\"loose\"/>";
    std::ofstream(dir / "150.xml") << "<layer title=\"only loose\"/>";
    auto& locator = BkResourceLocator::Instance();
    // LoadLayout is given no locator and uses the shared one, so its settings are saved here and
    // put back at the end. The checks in between are EXPECTs: a failing ASSERT would leave the
    // function before the restore.
    const std::string oldPrefix = locator.GetBundlePrefix();
    const std::wstring oldFolder = locator.GetResFolder();
    locator.SetBundlePrefix("/pelorin-test/res/");
    locator.SetResFolder(dir.wstr());

    RecordingHost host;
    EXPECT_TRUE(ui::LoadLayout(host, 101));
    EXPECT_EQ(host.layer.title, L"built-in");
    EXPECT_TRUE(ui::LoadLayout(host, 150));
    EXPECT_EQ(host.layer.title, L"only loose");
    EXPECT_FALSE(ui::LoadLayout(host, 151));

    locator.SetBundlePrefix(oldPrefix);
    locator.SetResFolder(oldFolder);
}

} // namespace
