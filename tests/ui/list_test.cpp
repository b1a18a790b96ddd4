/*
 * Checks the scroll arithmetic on a bare ScrollModel first, then whole lists inside a test window.
 * The list tests append rows as XML text, send wheel and mouse input to the list or through the
 * window's input router, and read back rectangles, the scroll position and what the host recorded.
 * Most of them share one geometry: rows 95 high in a list 416 high, so ten rows make 950 and
 * scroll by at most 534. Rows are placed relative to the list, their children relative to the row,
 * while mouse points and repaints are in host coordinates. The painting test changes the shared
 * style pool and must reset it.
 */
#include "ui/controls/list_wnd.h"
#include "ui/controls/scroll_math.h"

#include "paint_test_support.h"
#include "view_test_support.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace ui;
using viewtest::Window;

TEST(ScrollMathTest, RangeAndThumbTable) {
    struct Case {
        int bar, visible, total;
        int position; // asked before the range is set
        bool hidden;
        int maximum, thumbLength, thumbOffset;
    };
    // The maximum is total minus visible, 950 - 416 = 534. The thumb is 416 * 416 / 950 = 182.17,
    // cut to 182, which leaves 416 - 182 = 234 for its offset. So the length is cut while the
    // offset rounds away from zero.
    const Case cases[] = {
        {416, 416, 285, 0, true, 0, 0, 0},      // three rows of 95: nothing to scroll
        {416, 416, 416, 0, true, 0, 0, 0},      // exactly full
        {416, 416, 950, 0, false, 534, 182, 0}, // ten rows of 95
        {416, 416, 950, 534, false, 534, 182, 234},
        {416, 416, 950, 65, false, 534, 182, 29},    // 234 * 65 / 534 = 28.48 -> away from zero
        {416, 416, 950, 9999, false, 534, 182, 234}, // clamped to the maximum
        {100, 100, 100000, 0, false, 99900, 20, 0},  // the thumb is at least 20 long
    };
    for (const Case& c : cases) {
        ScrollModel m;
        m.SetBarLength(c.bar);
        // Written straight to the field, before any range exists, so SetRange itself has to bring
        // 9999 down to 534.
        m.position = c.position;
        m.SetRange(c.visible, c.total);
        EXPECT_EQ(m.hidden, c.hidden) << c.total;
        EXPECT_EQ(m.maximum, c.maximum) << c.total;
        // For a hidden bar the thumb numbers in the table are mere fillers and stay unchecked.
        if (!c.hidden) {
            EXPECT_EQ(m.thumbLength, c.thumbLength) << c.total;
            EXPECT_EQ(m.thumbOffset, c.thumbOffset) << c.total << " at " << c.position;
        }
    }
}

// 10 / 3 = 3.33 becomes 4 and its negative -4, while an exact 9 / 3 stays 3. A zero divisor yields
// 0 instead of trapping.
TEST(ScrollMathTest, MulDivRoundsAwayFromZero) {
    EXPECT_EQ(MulDivAwayFromZero(10, 1, 3), 4);
    EXPECT_EQ(MulDivAwayFromZero(-10, 1, 3), -4);
    EXPECT_EQ(MulDivAwayFromZero(9, 1, 3), 3);
    EXPECT_EQ(MulDivAwayFromZero(5, 5, 0), 0);
}

// The rounding applies to the change, not to the resulting position: one pixel back from 100 is
// -2.28, rounded to -3, which gives 97.
TEST(ScrollMathTest, MovingTheThumbTable) {
    struct Case {
        int start, d, position;
    };
    // Bar 416, thumb 182, room 234, maximum 534.
    const Case cases[] = {
        {0, 1, 3},      // 534 / 234 = 2.28 -> 3
        {0, 234, 534},  // all the way
        {0, 999, 534},  // limited to the bar
        {534, -999, 0}, // back to the start
        {100, -1, 97},  {0, -5, 0},
    };
    for (const Case& c : cases) {
        ScrollModel m;
        m.SetBarLength(416);
        m.SetRange(416, 950);
        // The start has to follow SetRange, which supplies the maximum it is held against.
        m.SetPosition(c.start);
        m.MoveThumbBy(c.d);
        EXPECT_EQ(m.position, c.position) << c.start << " by " << c.d;
    }
}

// A negative delta raises the position. Only whole notches of 120 count, so -60 does nothing. With
// wheelMove 0 a notch is worth 65 here; another value replaces that step, as in 100 - 30 = 70.
TEST(ScrollMathTest, WheelTable) {
    struct Case {
        int position, maximum, delta, wheelMove, expected;
    };
    const Case cases[] = {
        {0, 534, -120, 0, 65},    // one notch towards the user
        {0, 534, -60, 0, 0},      // half a notch scrolls nothing
        {0, 534, -240, 0, 130},   // two notches at once
        {500, 534, -120, 0, 534}, // stops at the maximum
        {30, 534, 120, 0, 0},     // away from the user, stops at 0
        {100, 534, 120, 30, 70},  // a fixed step
    };
    for (const Case& c : cases)
        EXPECT_EQ(WheelPosition(c.position, c.maximum, c.delta, c.wheelMove), c.expected)
            << c.position << " " << c.delta;
}

// A model list as the download window builds it: rows of 95 with a button 1003 inside.
std::string Row(int i) {
    // Row i has the id 500 + i. In a row 400 wide the button's -110 and -10 resolve to 290 and
    // 390. One text has no id on purpose, to show that such a child sends no records of its own.
    return "<listitem id=\"" + std::to_string(500 + i) +
           "\" height=\"95\"><text id=\"1001\" pos=\"10,10\">row</text>"
           "<dlgbtn id=\"1003\" pos=\"-110,30,-10,60\"><text pos=\"0,0,-0,-0\">download</text>"
           "</dlgbtn><text pos=\"10,70,60,90\">no id</text>"
           "<check id=\"1004\" pos=\"200,10,260,30\" unique_id=\"77\">x</check></listitem>";
}

// The host window is 500 by 500 and the list 400 by 416, which leaves room to notice drawing or
// repaints outside the list.
struct ListWindow : Window {
    explicit ListWindow(int rows, const std::string& attributes = "")
        : Window("<listwnd id=\"2000\" pos=\"0,0,400,416\" " + attributes + "/>", 500, 500) {
        list = dynamic_cast<CBkListWnd*>(&View(2000));
        // A fatal ASSERT cannot be used in a constructor, so a wrong view class is reported with
        // EXPECT.
        EXPECT_NE(list, nullptr);
        for (int i = 0; i < rows; ++i)
            EXPECT_EQ(list->AppendItem(Row(i)), i);
        // Drops what building and filling the list recorded, so traces and repaints hold only what
        // the test itself causes.
        host.Clear();
    }
    // Points into the window's view tree; it is not freed here.
    CBkListWnd* list = nullptr;
};

TEST(ListWndTest, ShortListHidesItsBarAndDoesNotScroll) {
    ListWindow w(3);
    CBkWindowScollBar* bar = w.list->ScrollBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->IsShown());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(w.list->GetItem(i)->IsViewVisible());
    // All 285 pixels of rows fit into 416, so the maximum is 0 and a full notch must leave the
    // position alone.
    w.list->OnMouseWheel({10, 10}, -120);
    EXPECT_EQ(w.list->ScrollPosition(), 0);
    EXPECT_EQ(w.list->GetItem(2)->GetRect(), (Rect{0, 190, 400, 285}));
}

TEST(ListWndTest, WheelScrollsRowsAndVisibilityFollows) {
    ListWindow w(10);
    CBkWindowScollBar* bar = w.list->ScrollBar();
    ASSERT_TRUE(bar->IsShown());
    EXPECT_EQ(bar->Model().thumbLength, 182);
    // The bar lies over the rows and does not narrow them: with it shown, a row's button still
    // ends at 390, measured from 400.
    EXPECT_EQ(bar->GetRect(), (Rect{389, 0, 400, 416}));
    EXPECT_EQ(w.list->LastVisible(), 4) << "row 4 starts at 380, inside 416";
    EXPECT_FALSE(w.list->GetItem(5)->IsViewVisible());
    w.list->OnMouseWheel({10, 10}, -120);
    EXPECT_EQ(w.list->ScrollPosition(), 65);
    EXPECT_EQ(w.list->GetItem(0)->GetRect().top, -65);
    // Twenty more notches ask for 65 * 21 = 1365 in all, far past the end, so the position has to
    // stop at 534.
    for (int i = 0; i < 20; ++i)
        w.list->OnMouseWheel({10, 10}, -120);
    EXPECT_EQ(w.list->ScrollPosition(), 534);
    EXPECT_EQ(w.list->FirstVisible(), 5) << "row 5 spans -59..36";
    EXPECT_FALSE(w.list->GetItem(4)->IsViewVisible()) << "row 4 ends at -59";
    w.list->OnMouseWheel({10, 10}, -60);
    EXPECT_EQ(w.list->ScrollPosition(), 534);
    // The loop below would pass on an empty list, so first make sure that something was repainted.
    EXPECT_FALSE(w.host.repaints.empty());
    for (const Rect& r : w.host.repaints)
        EXPECT_EQ(r, (Rect{0, 0, 400, 416})) << "repaints stay inside the list";
}

// For visibility both edges count as inside, unlike in Rect::Contains, where right and bottom are
// outside. A row ending exactly at 0 or starting exactly at 416 is still visible.
TEST(ListWndTest, RowTouchingTheTopEdgeStillCounts) {
    ListWindow w(10);
    w.list->SetScrollPosition(95, true); // row 0 spans -95..0
    EXPECT_TRUE(w.list->GetItem(0)->IsViewVisible());
    w.list->SetScrollPosition(96, true);
    EXPECT_FALSE(w.list->GetItem(0)->IsViewVisible());
    // Row 5 starts at 5 * 95 - 58 = 417: one pixel below the list's bottom.
    w.list->SetScrollPosition(58, true);
    EXPECT_FALSE(w.list->GetItem(5)->IsViewVisible());
    w.list->SetScrollPosition(59, true);
    EXPECT_TRUE(w.list->GetItem(5)->IsViewVisible());
}

// An entry starting with 14/ ends in row index and id: 2:1003 is the button, 2:502 the row around
// it. The child's entry comes before the row's, and the list's own comes last. Released at
// (20,230) the pointer is off the button but still in row 2, so the row and list entries stay the
// same.
TEST(ListWndTest, ClickOnAButtonInsideARowTable) {
    struct Case {
        const char* name;
        Point down;
        Point up;
        const char* trace;
    };
    // Row 2 spans 190..285; its button lies at (290..390, 220..250).
    const Case cases[] = {
        {"click on the download button",
         {300, 230},
         {300, 230},
         "14/102:2:1003 14/22:2:502 7:2000 14/103:2:1003 14/23:2:502 1:2000"},
        {"released outside the child",
         {300, 230},
         {20, 230},
         "14/102:2:1003 14/22:2:502 7:2000 14/106:2:1003 14/23:2:502 1:2000"},
        {"a child without id reports only at list level",
         {20, 270},
         {20, 270},
         "14/22:2:502 7:2000 14/23:2:502 1:2000"},
    };
    for (const Case& c : cases) {
        // A fresh window for each case, so no pressed or hovered view carries over and the trace
        // starts empty.
        ListWindow w(10);
        ViewInputRouter& r = w.tree.Input();
        r.LButtonDown(c.down);
        r.LButtonUp(c.up);
        EXPECT_EQ(w.host.Trace(), c.trace) << c.name;
    }
}

TEST(ListWndTest, ClickedHrefsInRowsReachTheBrowserOnlyAsWebAddresses) {
    for (const viewtest::HrefCase& c : viewtest::kHrefCases) {
        ListWindow w(0);
        ASSERT_EQ(w.list->AppendItem(std::string("<listitem height=\"95\"><text id=\"9\" "
                                                 "pos=\"10,10,100,40\" href=\"") +
                                     c.href + "\">site</text></listitem>"),
                  0)
            << c.href;
        // Has to exist before the click, since its urls are what the check below compares.
        viewtest::OpenedLinks links;
        ViewInputRouter& r = w.tree.Input();
        r.LButtonDown({20, 20});
        r.LButtonUp({20, 20});
        const CBkWindow* child = w.list->GetItem(0)->FindChildById(9);
        ASSERT_NE(child, nullptr);
        // Compares the whole vector, so an address opened twice fails as much as one that should
        // not open.
        EXPECT_EQ(links.urls, c.opened ? std::vector<std::wstring>{child->GetHref()}
                                       : std::vector<std::wstring>{})
            << c.href;
    }
}

// Three rows of INT_MAX add up to about 6.4 billion. Tops that wrapped would turn negative and
// break the order, so sums have to stop at the end of int.
TEST(ListWndTest, RowsTooTallToAddUpInIntStayInOrder) {
    ListWindow w(0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(w.list->AppendItem("<listitem height=\"2147483647\"/>"), i);
    ASSERT_EQ(w.list->AppendItem("<listitem height=\"95\"/>"), 3);
    int previousTop = INT_MIN;
    for (int i = 0; i < 4; ++i) {
        const Rect rect = w.list->GetItem(i)->GetRect();
        EXPECT_GE(rect.top, previousTop) << "row " << i;
        // Equality is allowed because a row placed at the very end of int may have no height left.
        EXPECT_GE(rect.bottom, rect.top) << "row " << i;
        previousTop = rect.top;
    }
    ASSERT_TRUE(w.list->ScrollBar()->IsShown());
    EXPECT_GT(w.list->ScrollBar()->Model().maximum, 0);
    EXPECT_TRUE(w.list->GetItem(0)->IsViewVisible());
    EXPECT_FALSE(w.list->GetItem(3)->IsViewVisible());
    w.list->EnsureVisible(3);
    EXPECT_GT(w.list->ScrollPosition(), 0);
}

// (300,20) is in row 0 above the button, which starts at 30. Button 1003 and row 502 must be left
// before row 500 is entered, and the list's own leave entry closes the trace.
TEST(ListWndTest, HoverSequenceOverRowsAndChildren) {
    ListWindow w(10);
    ViewInputRouter& r = w.tree.Input();
    r.MouseMove({300, 230}); // row 2, on the button
    r.MouseMove({300, 20});  // row 0, empty part
    r.MouseLeave();
    EXPECT_EQ(w.host.Trace(), "14/101:2:1003 14/21:2:502 3:2000 14/106:2:1003 14/26:2:502 "
                              "14/21:0:500 3:2000 14/26:0:500 4:2000");
}

TEST(ListWndTest, RowRecordsCarryTheCheckState) {
    ListWindow w(3);
    ViewInputRouter& r = w.tree.Input();
    // Row 1 starts at 95, so this is (205,10) inside the row, on the check at 200,10..260,30.
    r.LButtonDown({205, 105});
    r.LButtonUp({205, 105});
    const auto& clicks = w.host.events;
    const auto it = std::find_if(clicks.begin(), clicks.end(), [](const ViewNotification& n) {
        return n.rowLevel && n.subCode == list_code::kChildClick;
    });
    // Fatal, because the iterator is dereferenced right after.
    ASSERT_NE(it, clicks.end());
    EXPECT_EQ(it->rowIndex, 1);
    EXPECT_EQ(it->childId, 1004);
    // The row text sets no check state, so the 1 shows that the record is taken after the click
    // has switched the box.
    EXPECT_EQ(it->checked, 1);
    EXPECT_EQ(it->uniqueId, 77);
    EXPECT_EQ(it->listId, 2000);
    EXPECT_EQ(it->childClass, "check");
}

// Moving the thumb's end from 182 to 300 is 118 pixels, and 118 * 534 / 234 = 269.28 becomes 270.
// That puts the offset at 118.3, rounded to 119, and the end at 301, hence the tolerance of 1. The
// bar belongs to no row, so its entries carry index -1 and id 0.
TEST(ListWndTest, DraggingTheThumbAndPressingTheTrack) {
    ListWindow w(10);
    ViewInputRouter& r = w.tree.Input();
    // Press on the track below the thumb (thumb 0..182): the thumb's lower end comes to 300.
    r.LButtonDown({394, 300});
    r.LButtonUp({394, 300});
    CBkWindowScollBar* bar = w.list->ScrollBar();
    // The position change rounds away from zero, so the thumb may pass the point by a pixel.
    EXPECT_NEAR(bar->ThumbRect().bottom, 300, 1);
    EXPECT_EQ(w.host.Trace(), "14/2:-1:0 7:2000 14/1:-1:0 1:2000");
    // Drag the thumb up by 50 pixels.
    const int before = w.list->ScrollPosition();
    const int bottomBefore = bar->ThumbRect().bottom;
    // After the first press the thumb covers about 119..301, so this press takes hold of it
    // instead of hitting the track.
    r.LButtonDown({394, 200});
    r.MouseMove({394, 150});
    r.LButtonUp({394, 150});
    EXPECT_LT(w.list->ScrollPosition(), before);
    EXPECT_NEAR(bar->ThumbRect().bottom, bottomBefore - 50, 1);
}

TEST(ListWndTest, DragToScrollMovesContentWithThePointerAndSuppressesTheClick) {
    ListWindow w(10, "scrollbymousedragmove=\"1\"");
    ViewInputRouter& r = w.tree.Input();
    r.LButtonDown({20, 300});
    r.MouseMove({20, 200});
    r.LButtonUp({20, 200});
    // Content follows the pointer one to one: 100 pixels up scroll by 100, without the thumb's 534
    // / 234 factor.
    EXPECT_EQ(w.list->ScrollPosition(), 100);
    EXPECT_EQ(w.host.Trace().find("14/23"), std::string::npos) << "no click after a drag";
}

// Three ways to fail: a tag cut short, a well-formed text whose root is no listitem, and nesting
// past the limit. Each returns -1 and leaves the list empty.
TEST(ListWndTest, AppendRejectsTextsThatAreNoRows) {
    ListWindow w(0);
    EXPECT_EQ(w.list->AppendItem("<listitem height=\"10\""), -1);
    EXPECT_EQ(w.list->AppendItem("<text>row?</text>"), -1);
    std::string deep = "<listitem>";
    for (int i = 0; i < 40000; ++i)
        deep += "<dlg>";
    EXPECT_EQ(w.list->AppendItem(deep), -1) << "nested too deeply";
    EXPECT_EQ(w.list->GetItemCount(), 0);
    EXPECT_EQ(w.list->GetItem(0), nullptr);
}

TEST(ListWndTest, EnsureVisibleReorderAndRowResize) {
    ListWindow w(10);
    // Row 3 at 285..380 was fully in view already, yet its top is brought to the list's top edge.
    w.list->EnsureVisible(3);
    EXPECT_EQ(w.list->ScrollPosition(), 285);
    w.list->EnsureVisible(9);
    EXPECT_EQ(w.list->ScrollPosition(), 534) << "clamped to the maximum";
    CBkListItem* last = w.list->GetItem(9);
    EXPECT_FALSE(w.list->ReorderItems({0, 1, 2}));
    EXPECT_FALSE(w.list->ReorderItems({0, 0, 2, 3, 4, 5, 6, 7, 8, 9})) << "not a permutation";
    // The argument names old indices in their new order, so 9 in front makes the last row the
    // first. The pointer taken earlier must stay valid, as rows are moved and not rebuilt.
    EXPECT_TRUE(w.list->ReorderItems({9, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(w.list->GetItem(0), last);
    EXPECT_EQ(w.list->GetItemIndex(last), 0);
    last->SetAttribute("height", "200", false);
    // The other nine rows keep 855, and 855 + 200 = 1055: a changed height reaches the scroll
    // range at once.
    EXPECT_EQ(w.list->ScrollBar()->Model().total, 1055);
}

// Row 8 starts at 760, below the 416 in view, so its children keep an empty rectangle. Scrolling
// to it has to lay them out before EnsureVisible returns.
TEST(ListWndTest, RowsOutOfViewDoNoChildLayoutUntilTheyShow) {
    ListWindow w(10);
    CBkListItem* row = w.list->GetItem(8);
    CBkWindow* button = row->FindChildById(1003);
    EXPECT_EQ(button->GetRect(), Rect{}) << "never laid out while out of view";
    w.list->EnsureVisible(8);
    EXPECT_EQ(button->GetRect(), (Rect{290, 30, 390, 60})) << "row-local coordinates";
}

TEST(ListWndTest, PaintingDrawsVisibleRowsAtTheirPlace) {
    // The pool is one instance for the whole process, so styles from other tests are cleared here
    // and these are cleared again at the end.
    BkStylePool::Instance().Reset();
    ASSERT_TRUE(BkStylePool::Instance().AddDocument(
        "<style><class name=\"row\" crbg=\"00FF00\"/><class name=\"odd\" crbg=\"0000FF\"/>"
        "</style>"));
    Window w("<listwnd id=\"2000\" pos=\"0,0,400,416\"/>", 500, 500);
    auto* list = dynamic_cast<CBkListWnd*>(&w.View(2000));
    for (int i = 0; i < 10; ++i)
        list->AppendItem(std::string("<listitem class=\"") + (i % 2 ? "odd" : "row") +
                         "\" height=\"95\"/>");
    list->OnMouseWheel({0, 0}, -120); // 65 down: row 0 shows its last 30 pixels
    painttest::Canvas canvas(500, 500);
    w.tree.Paint(canvas.cr(), {0, 0, 500, 500});
    // Scrolled by 65, row 0 covers -65..30 and row 1 covers 30..125, so y 10 hits the first colour
    // and y 40 the second.
    EXPECT_TRUE(painttest::Near(canvas.at(10, 10), MakeColour(0, 255, 0)));
    EXPECT_TRUE(painttest::Near(canvas.at(10, 40), MakeColour(0, 0, 255)));
    EXPECT_EQ(canvas.at(10, 420).a, 0) << "nothing below the list";
    EXPECT_GT(canvas.at(394, 60).a, 0) << "the thumb";
    BkStylePool::Instance().Reset();
}

} // namespace

namespace {

using namespace ui;

// The list stands at (50,40) so that a forgotten offset shows. Row 2 is at 190 - 65 = 125, and its
// button therefore at 50 + 290 = 340 and 40 + 125 + 30 = 195 in the host.
TEST(ListWndTest, RepaintRequestsFromInsideRowsArriveInHostCoordinates) {
    viewtest::Window w("<listwnd id=\"2000\" pos=\"50,40,450,456\"/>", 500, 500);
    auto* list = dynamic_cast<CBkListWnd*>(&w.View(2000));
    for (int i = 0; i < 10; ++i)
        list->AppendItem(Row(i));
    list->OnMouseWheel({0, 0}, -120); // 65 down
    w.host.Clear();
    // The button of row 2 lies at row-local (290..390, 30..60); row 2 starts at 190 - 65.
    CBkWindow* button = list->GetItem(2)->FindChildById(1003);
    button->SetInnerText(L"paused");
    ASSERT_FALSE(w.host.repaints.empty());
    EXPECT_EQ(w.host.repaints.back(), (Rect{340, 40 + 125 + 30, 440, 40 + 125 + 60}));
    // Hovering it repaints it (a dlgbtn repaints on hover) and tells the host its tip.
    w.host.Clear();
    w.tree.Input().MouseMove({345, 40 + 125 + 35});
    EXPECT_FALSE(w.host.repaints.empty());
    EXPECT_FALSE(w.host.tips.empty());
    // A row scrolled away asks for nothing outside the list.
    w.host.Clear();
    // Row 9 starts at 855 - 65 = 790, far below the list. No repaint at all passes here too; one
    // that does come must equal its own intersection with the list.
    list->GetItem(9)->FindChildById(1001)->SetInnerText(L"far below");
    for (const Rect& r : w.host.repaints)
        EXPECT_TRUE(r.Intersected(list->GetRect()) == r) << "clipped to the list";
}

} // namespace
