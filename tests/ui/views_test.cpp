/*
 * Loads small layer documents, lays them out at fixed sizes and compares rectangles, attribute
 * results, hit tests and repaint requests with exact values. Layout, hit and state tests mostly go
 * through viewtest::Window, which loads the XML, runs the first layout and then clears its
 * recording host, so the recorded repaints stem from the test's own steps. Tests of sections and
 * DPI drive LayoutTree directly without a host, and those of attributes and element names create
 * single views through a LayoutCreator. The DPI manager is shared by the whole process, so the
 * test that replaces it puts a default one back at its end.
 */
#include "ui/controls/control_creator.h"
#include "ui/controls/layout_tree.h"
#include "ui/dpi/dpi_manager.h"
#include "ui/views/bk_dialog.h"
#include "ui/views/linear_layout.h"

#include "view_test_support.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace ui;
using viewtest::Window;

// Each row is laid out in a window 300 high without header or footer, so the body fills the window
// and the expected numbers are also window coordinates.
TEST(ViewLayoutTest, PosResolutionAgainstTheParentTable) {
    struct Case {
        const char* body;
        int parentWidth;
        Rect expected;
    };
    // A leading bar counts from the middle of the span: half of 788 is 394, so "|-234" gives 160
    // and "|234" gives 628. A leading minus counts from the far edge: in 500, "-36" gives 464. The
    // available size is the parent's whole extent, not what remains behind the origin, so a
    // layout_height of -2 at y = 5 ends at 305, beyond the parent's 300. In the last rows origin
    // plus size would overflow int, and the edge is held at INT_MAX instead of wrapping round to a
    // negative number.
    const Case cases[] = {
        // Centred from both sides of a 788-wide span.
        {"<dlg pos=\"|-234,100,|234,164\" id=\"1\"/>", 788, {160, 100, 628, 164}},
        // From the far edge.
        {"<dlg pos=\"-36,12,-12,36\" id=\"1\"/>", 500, {464, 12, 488, 36}},
        // "-0" is the far edge itself.
        {"<dlg pos=\"0,0,-0,-0\" id=\"1\"/>", 500, {0, 0, 500, 300}},
        // "w" and "h" add the origin's raw values.
        {"<dlg pos=\"10,20,w100,h30\" id=\"1\"/>", 500, {10, 20, 110, 50}},
        // Two items: origin only, an empty view measures 0 x 0.
        {"<dlg pos=\"20,16\" id=\"1\"/>", 500, {20, 16, 20, 16}},
        // Three items are no pos: the span's corner with content size.
        {"<dlg pos=\"1,2,3\" id=\"1\"/>", 500, {0, 0, 0, 0}},
        // No pos: fixed and full sizes.
        {"<dlg width=\"50\" height=\"full\" id=\"1\"/>", 500, {0, 0, 50, 300}},
        // Layout size wins over content when both axes are given; -2 takes what is available.
        {"<dlg pos=\"5,5\" layout_width=\"40\" layout_height=\"-2\" id=\"1\"/>",
         500,
         {5, 5, 45, 305}},
        // Sizes beyond the end of int stop there.
        {"<dlg pos=\"15,0,w2147483647,h10\" id=\"1\"/>", 500, {15, 0, INT_MAX, 10}},
        {"<dlg pos=\"10,10,-0,-0\"><dlg width=\"2147483647\" height=\"full\" id=\"1\"/></dlg>",
         500,
         {10, 10, INT_MAX, 300}},
        {"<dlg pos=\"-10,0\" layout_width=\"2147483647\" layout_height=\"3\" id=\"1\"/>",
         500,
         {490, 0, INT_MAX, 3}},
    };
    for (const Case& c : cases) {
        Window w(c.body, c.parentWidth, 300);
        // The markup is printed on failure, since it is the only thing that identifies the row.
        EXPECT_EQ(w.RectOf(1), c.expected) << c.body;
    }
}

TEST(ViewLayoutTest, ChildrenArePlacedInsideTheirParentsRectangle) {
    // Positions of the children resolve against the rectangle of their parent, not the window. The
    // parent spans 100 to 300 across and 50 to 250 down, so "-30,-20" starts at (270, 230), and
    // the centred child lies 10 pixels to each side of (200, 150).
    Window w("<dlg pos=\"100,50,-100,-50\" id=\"1\"><dlg pos=\"-30,-20,-0,-0\" id=\"2\"/>"
             "<dlg pos=\"|-10,|-10,|10,|10\" id=\"3\"/></dlg>",
             400, 300);
    EXPECT_EQ(w.RectOf(1), (Rect{100, 50, 300, 250}));
    EXPECT_EQ(w.RectOf(2), (Rect{270, 230, 300, 250}));
    EXPECT_EQ(w.RectOf(3), (Rect{190, 140, 210, 160}));
}

TEST(ViewLayoutTest, SectionsShareTheClientArea) {
    // A null host is accepted, since only rectangles are read here.
    LayoutTree tree(nullptr);
    ASSERT_TRUE(tree.Load("<layer width=\"300\" height=\"200\"><header height=\"40\"/>"
                          "<body><dlg pos=\"0,0,-0,-0\" id=\"5\"/></body>"
                          "<footer height=\"30\"/></layer>"));
    tree.Relayout({300, 200});
    // The header takes 40 pixels from the top and the footer 30 from the bottom, 200 - 30 = 170,
    // which leaves 40 to 170 for the body. Children of the body start at its own top, so "0,0"
    // becomes y = 40.
    EXPECT_EQ(tree.Header().GetRect(), (Rect{0, 0, 300, 40}));
    EXPECT_EQ(tree.Footer().GetRect(), (Rect{0, 170, 300, 200}));
    EXPECT_EQ(tree.Body().GetRect(), (Rect{0, 40, 300, 170}));
    EXPECT_EQ(tree.FindViewById(5)->GetRect(), (Rect{0, 40, 300, 170}));
}

TEST(ViewLayoutTest, AFullHeaderBesideABodyLeavesTheBodyTheWindow) {
    LayoutTree tree(nullptr);
    ASSERT_TRUE(tree.Load("<layer width=\"300\" height=\"200\"><header height=\"full\"/>"
                          "<body><dlg pos=\"0,0,-0,-0\" id=\"5\"/></body></layer>"));
    tree.Relayout({300, 200});
    // Taken literally, a full header would use all 200 pixels and leave the body none. Beside a
    // body it collapses to height 0 instead, and the body keeps the whole window.
    EXPECT_EQ(tree.Header().GetRect(), (Rect{0, 0, 300, 0}));
    EXPECT_EQ(tree.Body().GetRect(), (Rect{0, 0, 300, 200}));
    EXPECT_EQ(tree.FindViewById(5)->GetRect(), (Rect{0, 0, 300, 200}));
}

// Rules for one axis replace each other in the order in which they are set: a later pos discards
// earlier width and height, and a later width overrides the pos horizontally only.
TEST(ViewLayoutTest, PosSetLaterReplacesTheWidthAndHeightRules) {
    struct Case {
        const char* view;
        std::vector<std::pair<const char*, const char*>> later; // attributes set after loading
        Rect expected;
    };
    // In the second row the full width and the height of 40 are both gone after "5,5", so the
    // empty view shrinks to its content size of 0 x 0. In the last row the width of 40 gives a
    // right edge of 10 + 40 = 50, while the bottom still comes from the pos, 20 + 30 = 50.
    const Case cases[] = {
        {"<dlg width=\"50\" height=\"full\" id=\"1\"/>",
         {{"pos", "10,20,w100,h30"}},
         {10, 20, 110, 50}},
        {"<dlg width=\"full\" height=\"40\" id=\"1\"/>", {{"pos", "5,5"}}, {5, 5, 5, 5}},
        {"<dlg id=\"1\"/>",
         {{"width", "70"}, {"height", "60"}, {"pos", "0,0,-0,-0"}},
         {0, 0, 400, 300}},
        // A size attribute after the pos is the later rule and wins for its axis.
        {"<dlg pos=\"10,20,w100,h30\" id=\"1\"/>", {{"width", "40"}}, {10, 20, 50, 50}},
    };
    for (const Case& c : cases) {
        Window w(c.view, 400, 300);
        // Collects the steps in the order applied, so a failure shows the whole history of the
        // view.
        std::string trace = c.view;
        for (const auto& [name, value] : c.later) {
            EXPECT_EQ(w.View(1).SetAttribute(name, value, false), 1) << name;
            trace += std::string(" then ") + name + "=" + value;
        }
        // Lays out again at the same size, so the comparison sees the rules as they stand after
        // the last attribute.
        w.tree.Relayout({400, 300});
        EXPECT_EQ(w.RectOf(1), c.expected) << trace;
    }
}

TEST(ViewLayoutTest, LinearLayoutTable) {
    struct Case {
        const char* name;
        const char* layout;
        std::vector<Rect> expected; // ids 11, 12, 13
    };
    // Only the middle child has margins, 3 on the left and 4 on the right, so an error in margins
    // can be told from one in spacing.
    const char* kChildren = "<dlg id=\"11\" layout_width=\"20\" layout_height=\"10\"/>"
                            "<dlg id=\"12\" layout_width=\"30\" layout_height=\"10\" "
                            "layout_margin_left=\"3\" layout_margin_right=\"4\"/>"
                            "<dlg id=\"13\" layout_width=\"10\" layout_height=\"10\"/>";
    // Horizontally the margins add to the gap: the second child starts at 20 + 5 + 3 = 28 and ends
    // at 58, and the third starts at 58 + 4 + 5 = 67. Vertically the left margin merely shifts the
    // second child to x = 3. Reversed, the children are packed against the right edge at 234 but
    // keep their order from left to right: the third starts at 224, the second ends at 224 - 4 =
    // 220 and starts at 190, and the first ends at 190 - 3 = 187.
    const Case cases[] = {
        {"horizontal with a gap",
         "layout_orientation=\"0\" layout_space=\"5\"",
         {{0, 0, 20, 10}, {28, 0, 58, 10}, {67, 0, 77, 10}}},
        {"vertical",
         "layout_orientation=\"1\"",
         {{0, 0, 20, 10}, {3, 10, 33, 20}, {0, 20, 10, 30}}},
        {"horizontal from the right",
         "layout_orientation=\"0\" layout_reverse=\"1\"",
         {{167, 0, 187, 10}, {190, 0, 220, 10}, {224, 0, 234, 10}}},
    };
    for (const Case& c : cases) {
        Window w(std::string("<linearlayout id=\"10\" pos=\"0,0,-0,-0\" ") + c.layout + ">" +
                     kChildren + "</linearlayout>",
                 234, 100);
        // The ids 11 to 13 follow the order of the expected rectangles.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(w.RectOf(11 + i), c.expected[i]) << c.name << " child " << 11 + i;
    }
}

TEST(ViewLayoutTest, HiddenChildOfLinearLayoutTakesNoSpaceUnlessItHoldsItsPlace) {
    for (const bool holder : {false, true}) {
        const std::string middle = std::string("<dlg id=\"12\" show=\"0\" layout_width=\"30\" "
                                               "layout_height=\"10\" layout_place_holder=\"") +
                                   (holder ? "1" : "0") + "\"/>";
        Window w("<linearlayout pos=\"0,0,-0,-0\" layout_orientation=\"0\">"
                 "<dlg id=\"11\" layout_width=\"20\" layout_height=\"10\"/>" +
                     middle +
                     "<dlg id=\"13\" layout_width=\"10\" layout_height=\"10\"/>"
                     "</linearlayout>",
                 200, 50);
        // The third child moves to 20, right behind the first, when the hidden one gives up its
        // space, and to 20 + 30 = 50 when that space is kept.
        EXPECT_EQ(w.RectOf(13).left, holder ? 50 : 20) << "place holder " << holder;
    }
}

TEST(ViewAttributeTest, CommonAndClassAttributesTable) {
    struct Case {
        const char* element;
        const char* name;
        const char* value;
        int result;
    };
    // A result of 1 means the attribute was taken, -1 that the name is unknown to this class or
    // the value is not allowed. Acceptance depends on the class: "check" takes unique_id while
    // "radio" refuses it, and "img" takes a skin while "text" does not.
    const Case cases[] = {
        {"text", "id", "7", 1},
        {"text", "class", "title", 1},
        {"text", "valign", "middle", 1},
        {"text", "valign", "centre", -1}, // outside the enumeration
        {"text", "layout_margin_left", "4", 1},
        {"text", "layout_unknown", "4", -1},
        {"text", "skin", "x", -1},      // not a text attribute
        {"text", "cursor", "hand", -1}, // the cursor comes from the class only
        {"img", "skin", "x", 1},
        {"img", "use_pos_size", "1", 1},
        {"imgbtn", "sub", "2", 1},
        {"dlg", "onlydrawchild", "1", 1},
        {"dlgbtn", "onlydrawchild", "1", 1},
        {"listwnd", "wheelmove", "30", 1},
        {"listwnd", "onlydrawchild", "0", 1},
        {"expendimg", "margin_left", "40", 1},
        {"check", "unique_id", "5", 1},
        {"radio", "unique_id", "5", -1},
        {"scaledlg", "gdi", "1", 1},
        {"linearlayout", "layout_space", "3", 1},
        {"hr", "style", "dash", 1},
        {"hr", "angle", "3", -1},
        {"tabctrl", "Selfont", "1", 1},
        {"richtext", "linkclass", "a", 1},
    };
    // Declared before the creator that receives its address, so it is destroyed after it.
    KControlCreator program;
    LayoutCreator creator(&program);
    for (const Case& c : cases) {
        // A new view for each row keeps an attribute of one row from influencing the next.
        auto view = creator.CreateView(c.element);
        ASSERT_NE(view, nullptr) << c.element;
        EXPECT_EQ(view->SetAttribute(c.name, c.value, true), c.result)
            << c.element << " " << c.name << "=" << c.value;
    }
}

TEST(ViewCreationTest, EveryElementNameCreatesItsKind) {
    // Names are matched as written, including the mixed case of "dlgbtnEx2".
    const char* names[] = {"dlg",
                           "text",
                           "button",
                           "img",
                           "imgbg",
                           "scrollimg",
                           "progress",
                           "progressex",
                           "imgbtn",
                           "skinbtn",
                           "realwnd",
                           "realwnd2",
                           "hr",
                           "check",
                           "icon",
                           "tabctrl",
                           "radio",
                           "customradio",
                           "richtext",
                           "link",
                           "memimage",
                           "storageimage",
                           "storageimageex",
                           "imgbtnsized",
                           "imggray",
                           "imgex",
                           "imgrotale",
                           "slider",
                           "dlgbtn",
                           "hicon",
                           "listwnd",
                           "listitem",
                           "rundrect",
                           "rundrectpath",
                           "expendimg",
                           "realwndex",
                           "shadowtext",
                           "richtextex",
                           "imgex2",
                           "hrex",
                           "listscrollbar",
                           "dlgbtnEx2",
                           "richtext2",
                           "lineviewex",
                           "drawableview",
                           "ownereventdlg",
                           "syncstatusbtn",
                           "sliderviewex",
                           "linearlayout",
                           "lineargradient",
                           "loadingctrl",
                           "imagedlg",
                           "scaledlg"};
    KControlCreator program;
    LayoutCreator creator(&program);
    for (const char* name : names) {
        auto view = creator.CreateView(name);
        ASSERT_NE(view, nullptr) << name;
        // Creating something is not enough: the view must report the very name it was asked for,
        // so a name that ends up at another kind fails here.
        EXPECT_STREQ(view->GetElementName(), name);
    }
    // An unknown name gives null and no substitute view, which is why unknown elements can be
    // skipped while loading.
    EXPECT_EQ(creator.CreateView("nosuchkind"), nullptr);
    // The framework's creator alone does not know the program's kinds.
    CBkControlCreator framework;
    // The same name succeeds in the loop above, where the LayoutCreator has the program's creator
    // to turn to.
    EXPECT_EQ(framework.CreateView("loadingctrl"), nullptr);
    EXPECT_NE(framework.CreateView("listwnd"), nullptr);
}

TEST(ViewCreationTest, UnknownElementsAreSkippedWithTheirSubtree) {
    // The unknown element does not make loading fail; Window checks that Load succeeds. The text
    // inside it is of a known kind but goes with its parent, while the sibling after it is still
    // created.
    Window w("<dlg id=\"1\" pos=\"0,0,-0,-0\"><mystery id=\"2\"><text id=\"3\"/></mystery>"
             "<text id=\"4\"/></dlg>",
             100, 100);
    EXPECT_EQ(w.tree.FindViewById(2), nullptr);
    EXPECT_EQ(w.tree.FindViewById(3), nullptr);
    EXPECT_NE(w.tree.FindViewById(4), nullptr);
}

TEST(ViewTreeTest, FindChildByIdSearchesDirectChildrenFirst) {
    // Two views share the id 9. The nested one comes first in the document, so a plain depth-first
    // search would return user data 1; 2 shows that direct children are looked at before
    // grandchildren.
    Window w("<dlg id=\"1\" pos=\"0,0,-0,-0\"><dlg id=\"2\"><text id=\"9\" userdata=\"1\"/></dlg>"
             "<text id=\"9\" userdata=\"2\"/></dlg>",
             100, 100);
    // The cast is unchecked and holds because id 1 is a dlg in the markup above.
    auto& outer = static_cast<CBkDialog&>(w.View(1));
    EXPECT_EQ(outer.FindChildById(9)->GetUserData(), 2);
}

TEST(ViewTreeTest, HandlesOfDestroyedViewsAreNotFound) {
    // Kept outside the inner block because it has to outlive the window. A handle is a value to
    // look up, so it can still be passed to FindView when a pointer to the view would dangle.
    ViewHandle handle = 0;
    {
        Window w("<text id=\"1\"/>", 100, 100);
        handle = w.View(1).GetHandle();
        EXPECT_EQ(FindView(handle), &w.View(1));
    }
    // The window and its tree were destroyed at the end of the block, and with them the view the
    // handle stood for.
    EXPECT_EQ(FindView(handle), nullptr);
}

TEST(ViewHitTest, LaterChildrenFloatingFirstHiddenAndTransparentSkipped) {
    // Views 2, 3, 4, 6 and 7 overlap in the top left corner, so the answer there depends on order
    // and flags alone. View 6 stands before 7 in the document, which lets the test tell the
    // priority of floating views from that of later ones.
    Window w("<dlg id=\"1\" pos=\"0,0,-0,-0\">"
             "<dlg id=\"2\" pos=\"0,0,50,50\"/>"
             "<dlg id=\"3\" pos=\"0,0,50,50\"/>"
             "<dlg id=\"4\" pos=\"0,0,50,50\" transparent=\"1\"/>"
             "<dlg id=\"5\" pos=\"60,0,90,30\" show=\"0\"/>"
             "<dlg id=\"6\" width=\"20\" height=\"20\" float=\"1\"/>"
             "<dlg id=\"7\" pos=\"0,0,30,30\"/>"
             "<dlgbtn id=\"8\" pos=\"100,0,150,50\"><text id=\"9\" pos=\"0,0,-0,-0\"/></dlgbtn>"
             "</dlg>",
             200, 100);
    auto& root = static_cast<CBkDialog&>(w.View(1));
    // HitTest returns a handle; one that leads to no view is reported as -1.
    const auto hit = [&](int x, int y) {
        CBkWindow* v = FindView(root.HitTest({x, y}, false));
        return v ? v->GetId() : -1;
    };
    // The point (40, 40) lies outside view 7, which ends at 30, and inside 2, 3 and 4. Of these, 4
    // is transparent and 3 comes after 2.
    EXPECT_EQ(hit(40, 40), 3) << "the later of two overlapping views, the transparent one skipped";
    EXPECT_EQ(hit(10, 10), 6) << "floating children are tried first";
    // The floating view covers just 20 x 20, so at (25, 25) the ordinary order counts again and
    // the last child containing the point wins.
    EXPECT_EQ(hit(25, 25), 7);
    // View 5 covers this point but is hidden, so the hit falls through to the parent.
    EXPECT_EQ(hit(70, 10), 1) << "hidden views are not hit";
    // The text fills the whole button, yet the button is returned in its place.
    EXPECT_EQ(hit(120, 10), 8) << "a dlgbtn takes the hits of its children";
    EXPECT_EQ(hit(300, 10), -1);
}

TEST(ViewStateTest, VisibilityAndDisabledFollowAncestors) {
    Window w("<dlg id=\"1\" pos=\"0,0,-0,-0\"><text id=\"2\" pos=\"0,0,10,10\"/></dlg>", 50, 50);
    CBkWindow& parent = w.View(1);
    CBkWindow& child = w.View(2);
    EXPECT_TRUE(child.IsVisibleDeep());
    // Hiding the parent does not write to the child. The deep query takes the ancestors into
    // account, so showing the parent again needs no repair of the children's states.
    parent.SetVisible(false);
    EXPECT_FALSE(child.IsVisibleDeep());
    EXPECT_TRUE(child.GetState() == 0) << "the child's own bits stay";
    // Shown again first, so that the disabled bit is the parent's only change when the next query
    // runs.
    parent.SetVisible(true);
    parent.ChangeState(view_state::kDisabled, 0);
    EXPECT_TRUE(child.IsDisabledDeep());
}

TEST(ViewStateTest, SettersRepaintOnlyTheirOwnRectangleAndOnlyOnChange) {
    // The first view has a fixed rectangle. The second has only an origin and takes its size from
    // its text, so changing the text also changes its rectangle.
    Window w("<text id=\"1\" pos=\"10,10,60,30\">a</text><text id=\"2\" pos=\"0,40\">b</text>", 200,
             100);
    w.View(1).SetInnerText(L"a");
    EXPECT_TRUE(w.host.repaints.empty()) << "the same text costs nothing";
    w.View(1).SetInnerText(L"changed");
    // The loop below would pass without checking anything if no repaint had been recorded.
    ASSERT_FALSE(w.host.repaints.empty());
    for (const Rect& r : w.host.repaints)
        EXPECT_EQ(r, (Rect{10, 10, 60, 30}));
    w.host.Clear();
    // A content-sized view grows with its text and repaints old and new rectangles.
    const Rect before = w.RectOf(2);
    w.View(2).SetInnerText(L"a much longer text");
    EXPECT_GT(w.RectOf(2).right, before.right);
    // Both areas must be requested, the old one first: the old one to clear what was drawn there,
    // the new one to show the longer text. The size is asserted before the entries are indexed.
    ASSERT_EQ(w.host.repaints.size(), 2u);
    EXPECT_EQ(w.host.repaints[0], before);
    EXPECT_EQ(w.host.repaints[1], w.RectOf(2));
    w.host.Clear();
    // The two steps are checked together: the single request comes from hiding, so the text set
    // afterwards on the hidden view adds none.
    w.View(2).SetVisible(false);
    w.View(2).SetInnerText(L"hidden text");
    ASSERT_EQ(w.host.repaints.size(), 1u) << "hiding repaints once, hidden views do not ask";
}

} // namespace

namespace {

using namespace ui;
using viewtest::Window;

TEST(ViewLayoutTest, DpiAwareLayersScaleTheirViewsNumbers) {
    // Scaling needs the switch to be on and is set up for a process name, which is the same in the
    // settings and in the manager's second argument.
    DpiCoreSettings on;
    on.scalingSwitch = 1;
    on.supportProcess = L"pelorin";
    // Assigns a new value to the shared instance, so the trees loaded from here on see 144 DPI, a
    // factor of 1.5 over the usual 96.
    BkDpiManager::Instance() = BkDpiManager(on, L"pelorin", {true, true, 144});
    {
        // The inner block destroys both trees before the manager is replaced again below.
        LayoutTree tree(nullptr);
        ASSERT_TRUE(tree.Load("<layer width=\"400\" height=\"300\" dpiaware=\"1\"><body>"
                              "<dlg id=\"1\" pos=\"10,20,w100,h30\"><dlg id=\"2\" width=\"20\" "
                              "height=\"10\"/></dlg></body></layer>"));
        // The window size is passed in already scaled, 400 x 300 times 1.5.
        tree.Relayout({600, 450});
        // Origin and size are both multiplied by 1.5: 10,20 becomes 15,30, and 100 x 30 becomes
        // 150 x 45, which ends at 165,75. The child's 20 x 10 becomes 30 x 15 at the same origin.
        EXPECT_EQ(tree.FindViewById(1)->GetRect(), (Rect{15, 30, 165, 75}));
        EXPECT_EQ(tree.FindViewById(2)->GetRect(), (Rect{15, 30, 45, 45}));
        // Loaded under the same 144 DPI manager, so the missing dpiaware attribute is the only
        // reason for its unscaled numbers.
        LayoutTree plain(nullptr);
        ASSERT_TRUE(plain.Load("<layer width=\"400\" height=\"300\"><body>"
                               "<dlg id=\"1\" pos=\"10,20,w100,h30\"/></body></layer>"));
        plain.Relayout({400, 300});
        EXPECT_EQ(plain.FindViewById(1)->GetRect(), (Rect{10, 20, 110, 50}))
            << "a layer that is not DPI-aware keeps its numbers";
    }
    // Later tests in this process use the same instance and expect unscaled numbers.
    BkDpiManager::Instance() = BkDpiManager();
}

TEST(ViewLayoutTest, WrapContentGrowsTheLinearLayoutWithItsChildren) {
    Window w("<linearlayout id=\"10\" pos=\"5,5\" layout_orientation=\"1\" layout_space=\"4\" "
             "wrap_content=\"1\"><dlg layout_width=\"20\" layout_height=\"10\"/>"
             "<dlg layout_width=\"20\" layout_height=\"15\" layout_margin_top=\"2\"/>"
             "</linearlayout>",
             200, 200);
    // The sum is the layout's top, the first child, the gap, the top margin of the second child
    // and the second child, 36 in all. Without wrapping, the parent's 200 pixels would be no guide
    // to this value.
    EXPECT_EQ(w.RectOf(10).bottom, 5 + 10 + 4 + 2 + 15);
}

TEST(ViewStateTest, ShowAttributeAfterLoadingHidesAndTellsTheParent) {
    Window w("<linearlayout pos=\"0,0,-0,-0\" layout_orientation=\"0\">"
             "<dlg id=\"1\" layout_width=\"20\" layout_height=\"10\"/>"
             "<dlg id=\"2\" layout_width=\"20\" layout_height=\"10\"/></linearlayout>",
             200, 50);
    EXPECT_EQ(w.RectOf(2).left, 20);
    // Relayout is not called anywhere in this test, so setting the attribute must itself make the
    // linear layout place its children again.
    EXPECT_EQ(w.View(1).SetAttribute("show", "0", false), 1);
    EXPECT_TRUE(w.View(1).GetState() & view_state::kHidden);
    EXPECT_EQ(w.RectOf(2).left, 0) << "the layout closed the gap";
    w.View(1).SetAttribute("show", "1", false);
    // Showing the view once more restores the old position, so hiding did not lose its size.
    EXPECT_EQ(w.RectOf(2).left, 20);
}

TEST(ViewStateTest, ScaleDialogRoutesTheMouseAsADialog) {
    // The scale of 50 must not affect hit testing, and the two points are chosen to show it: if
    // coordinates were halved, (80, 80) would become (40, 40) and hit the text, and if they were
    // doubled it would leave the dialog.
    Window w("<scaledlg id=\"1\" pos=\"0,0,100,100\" scale=\"50\" gdi=\"1\">"
             "<text id=\"2\" pos=\"10,10,50,50\">x</text></scaledlg>",
             200, 200);
    auto& scaled = static_cast<CBkDialog&>(w.View(1));
    EXPECT_EQ(FindView(scaled.HitTest({20, 20}, false))->GetId(), 2);
    EXPECT_EQ(FindView(scaled.HitTest({80, 80}, false))->GetId(), 1);
}

} // namespace
