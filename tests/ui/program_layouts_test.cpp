// The program's own windows as the window classes drive them: every control id with its element
// kind, first visibility and text; every skin, class and picture a layout names exists; every
// clickable view lies inside its parent; the list row template builds rows whose download button
// reports its clicks.

#include "ui/controls/image_wnd.h"
#include "ui/controls/layout_check.h"
#include "ui/controls/layout_tree.h"
#include "ui/controls/list_wnd.h"
#include "ui/dpi/per_scale_image.h"
#include "ui/paint/png_pool.h"
#include "ui/paint/shared_tables.h"
#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/style.h"
#include "ui/resources/resource_locator.h"
#include "ui/resources/string_table.h"
#include "ui/resources/xml_document.h"

#include "platform/folders.h"
#include "support/utf.h"
#include "windows/model_row_template.h"

#include "view_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace ui;

// Bundle ids that the sweeping tests below loop over: clickable views, unique ids and resolvable
// names. The size and control tables don't use it and have to be extended by hand.
constexpr int kLayouts[] = {101, 102, 108, 109};

// The program's bundle only (no loose files), its shared tables loaded as at start.
class ProgramLayoutsTest : public ::testing::Test {
protected:
    // The locator and the pools are shared by the whole process, so the old prefix and folder are
    // saved before they are overwritten. The tables load last, once the prefix points at the
    // program's bundle; the picture pool is emptied first so that no picture cached under another
    // prefix answers for one here.
    void SetUp() override {
        auto& locator = BkResourceLocator::Instance();
        oldPrefix_ = locator.GetBundlePrefix();
        oldFolder_ = locator.GetResFolder();
        locator.SetBundlePrefix(BkResourceLocator::kProgramBundlePrefix);
        locator.SetResFolder(L"");
        BkPngPool::Instance().Clear();
        LoadSharedTables(L"", L"");
    }
    // Hands the locator back as it was found and empties the shared pools, so tests that run later
    // in the same process don't resolve names from the program's tables.
    void TearDown() override {
        auto& locator = BkResourceLocator::Instance();
        locator.SetBundlePrefix(oldPrefix_);
        locator.SetResFolder(oldFolder_);
        BkSkinPool::Instance().Clear();
        BkStylePool::Instance().Reset();
        BkString::Instance().Clear();
        BkPngPool::Instance().Clear();
    }

    // A missing document is recorded as a failure but still yields an empty string: the ASSERT
    // macros return without a value and so can't be used in a function that returns one.
    static std::string Document(int id) {
        const auto xml = LoadResourceData(id, "xml");
        EXPECT_TRUE(xml.has_value()) << "layout " << id << " is not in the program";
        return xml.value_or("");
    }

    // Layout `id` laid out at its own size.
    struct Loaded {
        // Load has to come first, because the size given to Relayout is read from the layer it
        // fills. A document that doesn't parse is reported with its message and line, and
        // construction goes on, since the fatal ASSERT macros can't be used in a constructor.
        explicit Loaded(int id) : id(id) {
            XmlError error;
            EXPECT_TRUE(tree.Load(Document(id), &error))
                << "layout " << id << ": " << error.message << " at " << error.line;
            const LayerDescription& layer = tree.Layer();
            tree.Relayout({layer.width, layer.height});
        }
        int id;
        viewtest::RecordingHost host;
        // Gets the address of host, so host must be declared above it: members are built in
        // declaration order and destroyed in reverse. A Loaded therefore has to stay at the place
        // where it was built.
        LayoutTree tree{&host};
    };

private:
    std::string oldPrefix_;
    std::wstring oldFolder_;
};

// Every view of a container, depth first.
void Walk(const CBkDialog& container, const std::function<void(const CBkWindow&)>& visit) {
    // The container itself is not visited, a parent comes before its children, and hidden views
    // are included because no state is looked at. A child that is not a CBkDialog gives a null
    // cast and ends that branch.
    for (const auto& child : container.Children()) {
        visit(*child);
        if (const auto* inner = dynamic_cast<const CBkDialog*>(child.get()))
            Walk(*inner, visit);
    }
}

std::set<std::wstring> TextsIn(const CBkDialog& container) {
    // A set, so a text that occurs twice counts once and order is lost. Views of a hidden page
    // contribute too, which lets the tests read a page's texts before it is shown.
    std::set<std::wstring> texts;
    Walk(container, [&](const CBkWindow& v) {
        if (!v.GetInnerText().empty())
            texts.insert(v.GetInnerText());
    });
    return texts;
}

TEST_F(ProgramLayoutsTest, WindowsHaveTheirSizesAndStyles) {
    struct Case {
        int id;
        int width, height;
        bool appWindow;
        bool movable;
        const wchar_t* title;
    };
    const Case cases[] = {
        {101, 760, 520, true, true, L"Pelorin-满血版"},
        {102, 718, 463, true, true, L"Pelorin-满血版"},
        {108, 584, 530, true, true, L"Pelorin-满血版"},
        {109, 174, 72, false, false, L""},
    };
    for (const Case& c : cases) {
        Loaded w(c.id);
        const LayerDescription& layer = w.tree.Layer();
        EXPECT_EQ(layer.width, c.width) << c.id;
        EXPECT_EQ(layer.height, c.height) << c.id;
        EXPECT_NE(layer.dpiAware, 0) << c.id;
        EXPECT_NE(layer.exStyle & window_ex_style::kLayered, 0u) << c.id;
        EXPECT_EQ((layer.exStyle & window_ex_style::kAppWindow) != 0, c.appWindow) << c.id;
        EXPECT_EQ(layer.movable, c.movable) << c.id;
        EXPECT_EQ(layer.title, c.title) << c.id;
        // One full-height header: the whole window drags from any spot that is not a button.
        EXPECT_TRUE(layer.headerFillsWindow) << c.id;
    }
}

TEST_F(ProgramLayoutsTest, DrivenControlsHaveTheirKindParentVisibilityAndText) {
    struct Case {
        int layout;
        int id;
        const char* element;
        int parent; // id of the enclosing view the window code relies on; 0 = any
        bool shown;
        const wchar_t* text; // nullptr: not checked
    };
    // Rows describe the state right after loading: page 2000 is shown and page 3000 hidden, button
    // 2006 is shown and 2007, in the same place, hidden. An empty text is compared like any other,
    // unlike nullptr.
    const Case cases[] = {
        {101, 2000, "dlg", 0, true, nullptr},
        {101, 3000, "dlg", 0, false, nullptr},
        {101, 3011, "dlgbtn", 2000, true, nullptr},
        {101, 3010, "text", 3011, true, L""},
        {101, 3006, "img", 3011, true, nullptr},
        {101, 3012, "text", 2000, true, nullptr},
        {101, 2006, "button", 2000, true, L"深度思考DS大模型，点击即可下载"},
        {101, 2007, "dlgbtn", 2000, false, nullptr},
        {101, 2010, "text", 2007, true, L"正在下载中...(0%)"},
        {101, 2011, "text", 2000, false, nullptr},
        {101, 2009, "text", 2000, false, L"下载失败，请重试!"},
        {101, 3002, "dlgbtn", 3000, true, nullptr},
        {101, 3009, "button", 3000, true, L"下载其他模型"},
        {101, 3013, "button", 3000, true, L"使用教程"},
        {101, 100, "imgbtn", 0, true, nullptr},
        {101, 101, "imgbtn", 0, true, nullptr},
        {101, 102, "imgbtn", 0, true, nullptr},
        {101, 104, "imgbtn", 0, true, nullptr},
        {101, 11, "dlg", 0, false, nullptr},
        {101, 20, "imagedlg", 11, true, nullptr},
        {101, 4000, "text", 0, true, L"v"},
        {102, 1000, "loadingctrl", 0, true, nullptr},
        {102, 1001, "text", 0, true, L"正在启动......"},
        {108, 102, "imgbtn", 0, true, nullptr},
        {108, 1000, "listwnd", 0, true, nullptr},
        {109, 10, "dlgbtn", 0, true, nullptr},
    };
    // Each layout is loaded at its first row and reused by the following ones, which works because
    // this test only reads. The pointer keeps a Loaded at a fixed address.
    std::map<int, std::unique_ptr<Loaded>> windows;
    for (const Case& c : cases) {
        auto& w = windows[c.layout];
        if (!w)
            w = std::make_unique<Loaded>(c.layout);
        const std::string where = std::to_string(c.layout) + "/" + std::to_string(c.id);
        const CBkWindow* view = w->tree.FindViewById(c.id);
        ASSERT_NE(view, nullptr) << where;
        EXPECT_STREQ(view->GetElementName(), c.element) << where;
        // Tests the view's own hidden bit and not that of its ancestors: 3009 is listed as shown
        // although page 3000 around it starts hidden.
        EXPECT_EQ((view->GetState() & view_state::kHidden) == 0, c.shown) << where;
        if (c.text) {
            EXPECT_EQ(view->GetInnerText(), c.text) << where;
        }
        if (c.parent) {
            const auto* parent = dynamic_cast<const CBkDialog*>(w->tree.FindViewById(c.parent));
            ASSERT_NE(parent, nullptr) << where;
            // Comparing pointers rather than ids proves that the view found through the whole tree
            // is the one below this parent. A view moved out of the parent gives null or another
            // object here.
            EXPECT_EQ(parent->FindChildById(c.id), view) << where << " lies outside " << c.parent;
        }
    }
}

TEST_F(ProgramLayoutsTest, DeployWindowPlacesAndNamesWhatTheUserSees) {
    Loaded w(101);
    LayoutTree& tree = w.tree;
    struct Tip {
        int id;
        const wchar_t* tip;
    };
    for (const Tip& t : {Tip{100, L"设置"}, Tip{101, L"最小化"}, Tip{102, L"关闭"}})
        EXPECT_EQ(tree.FindViewById(t.id)->GetTip(), t.tip) << t.id;
    EXPECT_EQ(tree.FindViewById(11)->GetRect(), (Rect{553, 41, 727, 221}));
    EXPECT_EQ(tree.FindViewById(20)->GetRect().Width(), 114);
    EXPECT_EQ(tree.FindViewById(20)->GetRect().Height(), 114);
    EXPECT_EQ(dynamic_cast<CBkImageWnd*>(tree.FindViewById(3006))->skin, "arrows_down");
    // The service popup must not cover its own button, or showing it would end the hover that
    // shows it.
    EXPECT_FALSE(tree.FindViewById(104)->GetRect().Intersects(tree.FindViewById(11)->GetRect()));
    // Busy and idle looks share the start button's place.
    EXPECT_EQ(tree.FindViewById(2006)->GetRect(), tree.FindViewById(2007)->GetRect());

    const auto& page2000 = dynamic_cast<const CBkDialog&>(*tree.FindViewById(2000));
    const auto& page3000 = dynamic_cast<const CBkDialog&>(*tree.FindViewById(3000));
    // idle and done each cover a single page, which matters because some texts, such as the start
    // and install labels, are expected on both. all is taken from the header section, which fills
    // the whole window.
    const std::set<std::wstring> idle = TextsIn(page2000), done = TextsIn(page3000),
                                 all = TextsIn(tree.Header());
    for (const wchar_t* text : {L"下载模型 :", L"安装地址 :", L"深度思考DS - R1 - 1.5B（推荐）",
                                L"所需空间 : 2GB", L"下载安装模型", L"开始使用"})
        EXPECT_TRUE(idle.count(text)) << cf::WideToUtf8(text);
    for (const wchar_t* text : {L"开始使用", L"已经安装完成，点击即可启动>>",
                                L"已下载 DS - R1 - 1.5B", L"查看安装使用教程", L"下载安装模型"})
        EXPECT_TRUE(done.count(text)) << cf::WideToUtf8(text);
    for (const wchar_t* text : {L"Pelorin-满血版", L"深度思考DS R1模型部署", L"已内置中文界面",
                                L"常见依赖库", L"防崩溃补丁", L"QQ扫码添加客服"})
        EXPECT_TRUE(all.count(text)) << cf::WideToUtf8(text);
}

TEST_F(ProgramLayoutsTest, OtherWindowsPlaceTheirControls) {
    Loaded loading(102);
    EXPECT_EQ(loading.tree.FindViewById(1000)->GetRect(), (Rect{0, 156, 718, 268}));
    EXPECT_EQ(loading.tree.FindViewById(1001)->GetRect(), (Rect{0, 280, 718, 316}));

    Loaded models(108);
    EXPECT_EQ(models.tree.FindViewById(1000)->GetRect(), (Rect{30, 84, 570, 482}));
    // The free-space line has a strip of its own under the list, never over its last row.
    EXPECT_GE(models.tree.FindViewById(1100)->GetRect().top,
              models.tree.FindViewById(1000)->GetRect().bottom);
    EXPECT_EQ(models.tree.FindViewById(102)->GetRect().left, 518);
    EXPECT_EQ(models.tree.FindViewById(102)->GetRect().top, 12);
    EXPECT_EQ(models.tree.FindViewById(102)->GetTip(), L"关闭");
    EXPECT_TRUE(TextsIn(models.tree.Header()).count(L"选择下载模型"));

    Loaded popup(109);
    const CBkWindow* item = popup.tree.FindViewById(10);
    EXPECT_EQ(item->GetRect(), (Rect{21, 6, 153, 36}));
    EXPECT_EQ(item->GetClassName(), "official_website");
    EXPECT_TRUE(TextsIn(dynamic_cast<const CBkDialog&>(*item)).count(L"DeepSeek官网"));
}

// A click in the middle of each button reaches that button, on the page that shows it: nothing
// laid over it (a page covering the whole window, a popup) takes the click.
TEST_F(ProgramLayoutsTest, EveryButtonTakesAClickInItsMiddle) {
    struct Case {
        int layout;
        int hiddenPage; // 0: none
        int id;
    };
    const Case cases[] = {
        {101, 3000, 100},  {101, 3000, 101},  {101, 3000, 102},  {101, 3000, 104},
        {101, 3000, 3011}, {101, 3000, 2006}, {101, 2000, 3002}, {101, 2000, 3009},
        {101, 2000, 3013}, {101, 2000, 102},  {108, 0, 102},     {109, 0, 10},
    };
    for (const Case& c : cases) {
        Loaded w(c.layout);
        if (c.hiddenPage) {
            w.tree.FindViewById(c.hiddenPage)->SetVisible(false);
            // The pages are switched as a pair: hiding 3000 shows 2000 and hiding 2000 shows 3000.
            // The second case needs the explicit show, since page 3000 is hidden after loading.
            w.tree.FindViewById(c.hiddenPage == 3000 ? 2000 : 3000)->SetVisible(true);
        }
        const CBkWindow* button = w.tree.FindViewById(c.id);
        ASSERT_NE(button, nullptr) << c.id;
        const Rect r = button->GetRect();
        // For item 10 of layout 109, which spans 21 to 153 and 6 to 36, this is 21 + 132 / 2 = 87
        // and 6 + 30 / 2 = 21.
        const Point middle{r.left + r.Width() / 2, r.top + r.Height() / 2};
        w.host.Clear();
        w.tree.Input().LButtonDown(middle);
        w.tree.Input().LButtonUp(middle);
        bool clicked = false;
        for (const ViewNotification& n : w.host.events)
            clicked |= n.code == notify_code::kClick && n.id == c.id;
        EXPECT_TRUE(clicked) << "layout " << c.layout << " button " << c.id << "\n"
                             << w.host.Trace();
    }
}

// Hit testing asks a parent before its children: a button reaching out of its parent takes no
// click on the part outside. Every window, and the model rows in their list.
TEST_F(ProgramLayoutsTest, EveryClickableViewLiesInsideItsParent) {
    for (const int id : kLayouts) {
        Loaded w(id);
        // Id 1000 is also the loading control of layout 102. The cast gives null there and for a
        // window without that id, so rows are appended only to a real list.
        if (auto* list = dynamic_cast<CBkListWnd*>(w.tree.FindViewById(1000))) {
            // AppendItem returns the new row's index, so 0 and 1 also show that the list starts
            // out empty.
            ASSERT_EQ(list->AppendItem(kModelRowTemplate), 0);
            ASSERT_EQ(list->AppendItem(kModelRowTemplate), 1);
        }
        for (CBkDialog* section : {&w.tree.Header(), &w.tree.Body(), &w.tree.Footer()})
            for (const MisplacedClickable& m : FindClickablesOutsideParent(*section))
                ADD_FAILURE() << "layout " << id << ": " << DescribeMisplaced(m);
    }
}

TEST_F(ProgramLayoutsTest, ControlIdsAreUniqueInEachWindow) {
    for (const int id : kLayouts) {
        Loaded w(id);
        // A multiset keeps repeated ids, which a set would silently merge. The same id may occur
        // in different windows, as 102 does in layouts 101 and 108, so the collection starts anew
        // for each layout.
        std::multiset<int> ids;
        for (CBkDialog* section : {&w.tree.Header(), &w.tree.Body(), &w.tree.Footer()})
            Walk(*section, [&](const CBkWindow& v) {
                if (v.GetId() != 0)
                    ids.insert(v.GetId());
            });
        for (const int viewId : ids)
            EXPECT_EQ(ids.count(viewId), 1u)
                << "layout " << id << " has id " << viewId << " more than once";
    }
}

// Every "skin" and "class" named by an element of `xml`, and by the classes themselves.
void CollectNames(const TiXmlElement* element, std::set<std::string>& skins,
                  std::set<std::string>& classes) {
    // The loop covers the siblings and the recursion the level below; a null element ends both, so
    // a leaf needs no special case. Depth stays bounded because ParseXmlDocument refuses documents
    // nested too deeply.
    for (; element; element = element->NextSiblingElement()) {
        if (const char* skin = element->Attribute("skin"))
            skins.insert(skin);
        if (const char* cls = element->Attribute("class"))
            classes.insert(cls);
        CollectNames(element->FirstChildElement(), skins, classes);
    }
}

TEST_F(ProgramLayoutsTest, EverySkinClassAndPictureResolves) {
    std::set<std::string> skins, classes;
    std::vector<std::string> documents;
    for (const int id : kLayouts)
        documents.push_back(Document(id));
    // The row template is a string in the code and not a bundle document, so it has to be added by
    // hand or its skins and classes would go unchecked.
    documents.emplace_back(kModelRowTemplate);
    for (const std::string& text : documents) {
        TiXmlDocument doc;
        ASSERT_TRUE(ParseXmlDocument(text, doc));
        CollectNames(doc.RootElement(), skins, classes);
    }
    // Guards against an empty pass: with no names collected, the skin loop below would have
    // nothing to check for the elements and could still succeed.
    ASSERT_FALSE(skins.empty());
    for (const std::string& name : classes) {
        EXPECT_TRUE(BkStylePool::Instance().Has(name)) << "class " << name;
        // A class can bring in a skin that no element names. It is added here, before the skin
        // loop runs, so that it is checked by that loop as well.
        if (!BkStylePool::Instance().FindStyle(name).skin.empty())
            skins.insert(BkStylePool::Instance().FindStyle(name).skin);
    }
    for (const std::string& name : skins) {
        CBkSkinBase* skin = BkSkinPool::Instance().FindSkin(name);
        ASSERT_NE(skin, nullptr) << "skin " << name;
        EXPECT_FALSE(skin->GetStateSize().IsEmpty()) << "skin " << name << " has no picture";
    }

    // Pictures used by code rather than by skins: the loading dots (frames of 14 px, one under
    // the other) and icon 129.
    const BkImage strip = BkPngPool::Instance().GetImage(101);
    ASSERT_TRUE(strip);
    EXPECT_EQ(ImageSize(strip).height % 14, 0);
    EXPECT_GT(ImageSize(strip).height / 14, 1);
    EXPECT_TRUE(LoadResourceData(129, "png").has_value());
}

// Width and height from a PNG file's header.
Size PngSize(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // Joins four bytes, highest first: 0, 0, 1, 44 give 256 + 44 = 300. The first byte is widened
    // to an unsigned type before the shift by 24, which could overflow a signed int.
    auto be = [&](int at) {
        return static_cast<int>((std::uint32_t(header[at]) << 24) | (header[at + 1] << 16) |
                                (header[at + 2] << 8) | header[at + 3]);
    };
    // A missing or shorter file leaves the stream failed, so the result is a default Size and the
    // caller's comparison reports the path.
    return in ? Size{be(16), be(20)} : Size{};
}

TEST_F(ProgramLayoutsTest, EverySkinPictureHasItsDoubleSizeDrawingBesideTheProgram) {
    TiXmlDocument doc;
    ASSERT_TRUE(ParseXmlDocument(Document(kSkinsResource), doc));
    // The folder is appended without a separator, so ProgramDir() has to end in one.
    const std::wstring folder = platform::ProgramDir() + L"ressrc/chs/dpiimg";
    int checked = 0;
    for (const TiXmlElement* e = doc.RootElement()->FirstChildElement("png"); e;
         e = e->NextSiblingElement("png")) {
        const int id = AttributeInt(*e, "src");
        const std::filesystem::path path = PerScaleImagePath(folder, 2.0, L"pelorin", id);
        const BkImage base = BkPngPool::Instance().GetImage(id);
        ASSERT_TRUE(base) << id;
        const Size expected{ImageSize(base).width * 2, ImageSize(base).height * 2};
        EXPECT_EQ(PngSize(path), expected) << path;
        ++checked;
    }
    // Without this the test would pass on a skin table that has no png elements.
    EXPECT_GT(checked, 0);
}

TEST_F(ProgramLayoutsTest, ModelRowTemplateBuildsRowsWhoseDownloadButtonReportsClicks) {
    Loaded w(108);
    auto* list = dynamic_cast<CBkListWnd*>(w.tree.FindViewById(1000));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->AppendItem(kModelRowTemplate), 0);
    ASSERT_EQ(list->AppendItem(kModelRowTemplate), 1);
    // The second row is used because its index and its offset within the list differ from those of
    // the first, so a click mapped to the wrong row is noticed.
    CBkListItem* row = list->GetItem(1);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetRect().Height(), 95);

    struct Case {
        int id;
        const char* element;
        bool shown;
        const wchar_t* text;
    };
    const Case cases[] = {
        {1001, "text", true, L""},       {1002, "text", true, L""},
        {1003, "dlgbtn", true, nullptr}, {1004, "dlgbtn", false, nullptr},
        {1005, "text", true, L"已下载"}, {1006, "text", true, L""},
        {1007, "dlg", true, nullptr},    {1008, "text", true, L""},
    };
    for (const Case& c : cases) {
        const CBkWindow* view = row->FindChildById(c.id);
        ASSERT_NE(view, nullptr) << c.id;
        EXPECT_STREQ(view->GetElementName(), c.element) << c.id;
        EXPECT_EQ((view->GetState() & view_state::kHidden) == 0, c.shown) << c.id;
        if (c.text) {
            EXPECT_EQ(view->GetInnerText(), c.text) << c.id;
        }
    }
    // The row's search descends through nested containers, so finding the same object from 1004
    // and from the row shows that 1005 lies inside 1004.
    EXPECT_EQ(dynamic_cast<const CBkDialog*>(row->FindChildById(1004))->FindChildById(1005),
              row->FindChildById(1005));
    EXPECT_EQ(row->FindChildById(1003)->GetRect(), row->FindChildById(1004)->GetRect());

    // A click in the middle of row 1's download button.
    const Rect button = row->FindChildById(1003)->GetRect(); // row-local
    // Three origins are added up, as the button is relative to its row and the row to the list.
    // Horizontally that is 30 for the list, then the row's left, the button's left and half the
    // button's width.
    const Point at{list->GetRect().left + row->GetRect().left + button.left + button.Width() / 2,
                   list->GetRect().top + row->GetRect().top + button.top + button.Height() / 2};
    w.host.Clear();
    w.tree.Input().LButtonDown(at);
    w.tree.Input().LButtonUp(at);
    bool clicked = false;
    // The match has to come from a single event. Both rows contain a 1003, so rowIndex is what
    // tells them apart, and listId names the list the row belongs to.
    for (const ViewNotification& n : w.host.events)
        clicked |= n.rowLevel && n.subCode == list_code::kChildClick && n.rowIndex == 1 &&
                   n.childId == 1003 && n.listId == 1000;
    EXPECT_TRUE(clicked) << w.host.Trace();
}

} // namespace
