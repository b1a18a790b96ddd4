// Notification sequences from synthetic mouse input fed to whole view trees.

#include "ui/controls/other_kinds.h"
#include "ui/views/view_input.h"

#include "view_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace ui;
using viewtest::Window;

// The text 3010 fills the button 3011, so a hit at {20, 20} lands on the text first. The cases aim
// {160, 20} at view 20, {20, 70} at the text without id, {160, 70} at the transparent one and {20,
// 110} at view 40.
constexpr const char* kButtons =
    "<dlgbtn id=\"3011\" pos=\"10,10,110,40\"><text id=\"3010\" pos=\"0,0,-0,-0\">go</text>"
    "</dlgbtn>"
    "<img id=\"20\" pos=\"150,10,200,40\" use_pos_size=\"1\"/>"
    "<text id=\"0\" pos=\"10,60,110,80\">no id</text>"
    "<text id=\"30\" pos=\"150,60,200,80\" transparent=\"1\">see-through</text>"
    "<text id=\"40\" pos=\"10,100,60,120\" notify=\"3\">own bits</text>";

TEST(ViewInputTest, NotificationSequencesTable) {
    struct Case {
        const char* name;
        std::function<void(ViewInputRouter&)> input;
        const char* trace;
    };
    const Case cases[] = {
        {"click on a text inside a dlgbtn reports the dlgbtn",
         [](ViewInputRouter& r) {
             r.MouseMove({20, 20});
             r.LButtonDown({20, 20});
             r.LButtonUp({20, 20});
         },
         "3:3011 7:3011 1:3011"},
        {"moving to another view leaves the first",
         [](ViewInputRouter& r) {
             r.MouseMove({20, 20});
             r.MouseMove({160, 20});
         },
         "3:3011 3:20 4:3011"},
        {"release away from the pressed view: leave instead of click",
         [](ViewInputRouter& r) {
             r.MouseMove({20, 20});
             r.LButtonDown({20, 20});
             // The release lies outside the 300 x 200 window and no move comes before it, so the
             // leave "4:3011" is produced by the release itself.
             r.LButtonUp({300, 300});
         },
         "3:3011 7:3011 4:3011"},
        {"a view without id sends no click",
         [](ViewInputRouter& r) {
             r.MouseMove({20, 70});
             r.LButtonDown({20, 70});
             // An id of 0 suppresses the click, while the move and the press are still reported as
             // "3:0" and "7:0".
             r.LButtonUp({20, 70});
         },
         "3:0 7:0"},
        {"a transparent view lets the mouse through to the body",
         [](ViewInputRouter& r) {
             r.MouseMove({160, 70});
         },
         "3:0"},
        {"leaving the window reports the last view",
         [](ViewInputRouter& r) {
             r.MouseMove({160, 20});
             r.MouseLeave();
         },
         "3:20 4:20"},
        {"a view's own notify bits add code 6",
         [](ViewInputRouter& r) {
             // The extra records follow the ordinary ones, "6/3" after "3" and "6/4" after "4".
             // The second move lands on the text without id, whose "3:0" comes before the leave of
             // view 40.
             r.MouseMove({20, 110});
             r.MouseMove({20, 70});
         },
         "3:40 6/3:40 3:0 4:40 6/4:40"},
    };
    for (const Case& c : cases) {
        // Each case gets a new window; hover or capture left by one input would otherwise change
        // the next.
        Window w(kButtons, 300, 200);
        c.input(w.tree.Input());
        EXPECT_EQ(w.host.Trace(), c.trace) << c.name;
    }
}

TEST(ViewInputTest, HoverAndPressedBitsFollowTheMouse) {
    Window w(kButtons, 300, 200);
    ViewInputRouter& r = w.tree.Input();
    CBkWindow& button = w.View(3011);
    r.MouseMove({20, 20});
    EXPECT_EQ(button.GetState(), view_state::kHover);
    r.LButtonDown({20, 20});
    EXPECT_EQ(button.GetState(), view_state::kHover | view_state::kPressed);
    EXPECT_EQ(r.CapturedView(), button.GetHandle());
    r.MouseMove({250, 150}); // captured: only the pressed view hears it
    EXPECT_EQ(button.GetState(), view_state::kHover | view_state::kPressed);
    // The pressed view kept both bits during the captured move, so the release outside it has to
    // clear hover and pressed and give up the capture.
    r.LButtonUp({250, 150});
    EXPECT_EQ(button.GetState(), 0u);
    EXPECT_EQ(r.CapturedView(), 0u);
    EXPECT_FALSE(w.host.repaints.empty()) << "a dlgbtn repaints on hover and press";
}

TEST(ViewInputTest, DisabledViewsReportMovesButNeitherHoverNorPress) {
    Window w(kButtons, 300, 200);
    ViewInputRouter& r = w.tree.Input();
    // A disabled view is still hit by the mouse, so "3:3011" is reported. Moving on to view 20
    // adds no "4:3011", in line with the hover bit that was never set.
    w.View(3011).ChangeState(view_state::kDisabled, 0);
    r.MouseMove({20, 20});
    r.LButtonDown({20, 20});
    r.LButtonUp({20, 20});
    r.MouseMove({160, 20});
    EXPECT_EQ(w.host.Trace(), "3:3011 3:20") << "no press, no click, no leave of a disabled view";
    EXPECT_EQ(w.View(3011).GetState(), view_state::kDisabled);
}

TEST(ViewInputTest, HeaderPressStartsADragExceptOnClickableKinds) {
    Window w("", 300, 200,
             "<header height=\"40\"><text id=\"1\" pos=\"0,0,50,40\">title</text>"
             "<imgbtn id=\"2\" pos=\"60,0,100,40\" use_pos_size=\"1\"/>"
             "<text id=\"3\" pos=\"110,0,150,40\" headacceptlbtndownmsg=\"1\">x</text></header>");
    ViewInputRouter& r = w.tree.Input();
    // No release follows, because a press that starts a drag is not notified to the view: the
    // trace begins with "7:2". View 3 is a text like view 1 and takes its press because of
    // headacceptlbtndownmsg.
    EXPECT_EQ(r.LButtonDown({10, 10}), ViewInputRouter::Press::StartDrag);
    EXPECT_EQ(r.LButtonDown({70, 10}), ViewInputRouter::Press::View);
    r.LButtonUp({70, 10});
    EXPECT_EQ(r.LButtonDown({120, 10}), ViewInputRouter::Press::View);
    r.LButtonUp({120, 10});
    EXPECT_EQ(w.host.Trace(), "7:2 1:2 7:3 1:3");
}

TEST(ViewInputTest, LinksAreOpenedInsteadOfNotified) {
    Window w("<link id=\"5\" pos=\"0,0,50,20\" href=\"https://example.invalid/\">site</link>", 100,
             50);
    std::wstring opened;
    // The callback receives the address when the button is released over the link. The press is
    // still notified as "7:5", but opening takes the place of the click record "1:5".
    w.tree.Input().openLink = [&](const std::wstring& url) { opened = url; };
    w.tree.Input().LButtonDown({5, 5});
    w.tree.Input().LButtonUp({5, 5});
    EXPECT_EQ(opened, L"https://example.invalid/");
    EXPECT_EQ(w.host.Trace(), "7:5");
}

TEST(ViewInputTest, ClickedHrefsReachTheBrowserOnlyAsWebAddresses) {
    for (const viewtest::HrefCase& c : viewtest::kHrefCases) {
        Window w(std::string("<link id=\"5\" pos=\"0,0,50,20\" href=\"") + c.href +
                     "\">site</link>",
                 100, 50);
        // No openLink callback is set here, so the click takes the router's own route, and this
        // recorder has to exist before the press. The expected address is read back from the view,
        // as parsed from the attribute.
        viewtest::OpenedLinks links;
        w.tree.Input().LButtonDown({5, 5});
        w.tree.Input().LButtonUp({5, 5});
        const std::wstring href = w.View(5).GetHref();
        EXPECT_EQ(links.urls,
                  c.opened ? std::vector<std::wstring>{href} : std::vector<std::wstring>{})
            << c.href;
        EXPECT_EQ(w.host.Trace(), "7:5") << c.href << ": a link is no click";
    }
}

TEST(ViewInputTest, GroupedImageButtonsCheckOneAtATime) {
    Window w("<imgbtn id=\"1\" group=\"tabs\" pos=\"0,0,20,20\" use_pos_size=\"1\"/>"
             "<imgbtn id=\"2\" group=\"tabs\" pos=\"30,0,50,20\" use_pos_size=\"1\"/>",
             100, 50);
    ViewInputRouter& r = w.tree.Input();
    const auto click = [&](int x) {
        r.MouseMove({x, 5});
        r.LButtonDown({x, 5});
        r.LButtonUp({x, 5});
    };
    click(5);
    EXPECT_TRUE(w.View(1).GetState() & view_state::kChecked);
    click(35);
    EXPECT_FALSE(w.View(1).GetState() & view_state::kChecked);
    EXPECT_TRUE(w.View(2).GetState() & view_state::kChecked);
    // A second click on the checked button clears it, so a group of image buttons can end up with
    // none checked.
    click(35);
    EXPECT_FALSE(w.View(2).GetState() & view_state::kChecked) << "a checked button unchecks";
}

TEST(ViewInputTest, CheckBoxTogglesAndRadioUnchecksItsGroup) {
    Window w("<check id=\"1\" pos=\"0,0,60,20\">a</check>"
             "<radio id=\"2\" group=\"g\" pos=\"0,30,60,50\" check=\"1\">b</radio>"
             "<radio id=\"3\" group=\"g\" pos=\"0,60,60,80\">c</radio>",
             100, 100);
    ViewInputRouter& r = w.tree.Input();
    const auto click = [&](int y) {
        r.LButtonDown({5, y});
        r.LButtonUp({5, y});
    };
    click(5);
    EXPECT_TRUE(w.View(1).GetState() & view_state::kChecked);
    click(5);
    EXPECT_FALSE(w.View(1).GetState() & view_state::kChecked);
    // The check box belongs to no group, so its clicks leave radio 2 as the layout set it.
    EXPECT_TRUE(w.View(2).GetState() & view_state::kChecked);
    click(65);
    EXPECT_FALSE(w.View(2).GetState() & view_state::kChecked);
    EXPECT_TRUE(w.View(3).GetState() & view_state::kChecked);
}

TEST(ViewInputTest, SliderFollowsPressAndDragWithinItsRange) {
    enum Step { Down, Move, Up, Leave };
    struct Case {
        const char* name;
        const char* margins;
        // The position is the pointer's share of the track, kept within 0..100. Over the 200
        // pixels from 100, x 150 gives 50 / 200, or 25, and x 400 is held at 100. Margins of 20 at
        // both ends shorten the track to 120..280, so x 200 gives 80 / 160, or 50.
        std::vector<std::pair<Step, int>> steps; // at x, with y inside the slider
        // The value record comes ahead of the press, "15:7 7:7". Leaving the window ends the drag,
        // so the later move to 250 is a plain "3:7" and the position stays at 25.
        const char* trace;
        // A value is sent when the position changes: x 50 and x 20 both come out as 0 and give one
        // record, and a press at 120 on a slider already at 10 gives none.
        std::vector<int> values; // carried by the value notifications
        int finalPos;
    };
    // The slider spans x 100..300; at 10 its thumb lies at 120.
    const Case cases[] = {
        {"a click moves it", "", {{Down, 150}, {Up, 150}}, "15:7 7:7 1:7", {25}, 25},
        {"dragged along",
         "",
         {{Down, 150}, {Move, 200}, {Move, 250}, {Up, 250}},
         "15:7 7:7 15:7 15:7 1:7",
         {25, 50, 75},
         75},
        {"dragged past both ends",
         "",
         {{Down, 150}, {Move, 50}, {Move, 20}, {Move, 400}, {Up, 400}},
         "15:7 7:7 15:7 15:7 4:7",
         {25, 0, 100},
         100},
        {"the pointer left the window mid-drag",
         "",
         {{Down, 150}, {Leave, 0}, {Move, 250}},
         "15:7 7:7 4:7 3:7",
         {25},
         25},
        {"pressed where it already is", "", {{Down, 120}, {Up, 120}}, "7:7 1:7", {}, 10},
        {"a track inside margins",
         "bgleftmargin=\"20\" bgrightmargin=\"20\"",
         {{Down, 200}, {Up, 200}},
         "15:7 7:7 1:7",
         {50},
         50},
    };
    for (const Case& c : cases) {
        Window w(std::string("<slider id=\"7\" pos=\"100,0,300,20\" sliderpos=\"10\" ") +
                     c.margins + "/>",
                 400, 100);
        auto* slider = dynamic_cast<BkSlider*>(&w.View(7));
        ASSERT_NE(slider, nullptr);
        ViewInputRouter& r = w.tree.Input();
        for (const auto& [step, x] : c.steps) {
            if (step == Down)
                r.LButtonDown({x, 10});
            else if (step == Move)
                r.MouseMove({x, 10});
            else if (step == Leave)
                r.MouseLeave();
            else
                r.LButtonUp({x, 10});
        }
        EXPECT_EQ(w.host.Trace(), c.trace) << c.name;
        std::vector<int> values;
        // The trace shows codes and ids but not values, so those are collected from the events.
        for (const ViewNotification& n : w.host.events) {
            if (n.code == notify_code::kValueChanged)
                values.push_back(n.value);
        }
        EXPECT_EQ(values, c.values) << c.name;
        // Reading the attribute checks that the position is also stored in the view, beyond being
        // sent out.
        EXPECT_EQ(slider->Number("sliderpos"), c.finalPos) << c.name;
    }
}

} // namespace
