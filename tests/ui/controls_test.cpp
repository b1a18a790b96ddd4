// Controls drawn into real cairo surfaces from skins made in the test; pixels are probed, never
// compared as whole images.

#include "ui/controls/expend_img.h"
#include "ui/controls/image_wnd.h"
#include "ui/controls/loading_ctrl.h"
#include "ui/controls/progress.h"
#include "ui/controls/rich_text.h"
#include "ui/dpi/dpi_manager.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/png_pool.h"
#include "ui/paint/skin_pool.h"
#include "ui/resources/resource_locator.h"

#include "common/test_env.h"
#include "paint_test_support.h"
#include "runtime/message_loop.h"
#include "view_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace ui;
using painttest::Canvas;
using painttest::Near;
using viewtest::Window;

// Any two of these colours differ by at least 127 in some channel, so a probe that lands in a
// neighbouring area cannot pass for the expected one.
constexpr Colour kRed = MakeColour(255, 0, 0);
constexpr Colour kGreen = MakeColour(0, 255, 0);
constexpr Colour kBlue = MakeColour(0, 0, 255);
constexpr Colour kYellow = MakeColour(255, 255, 0);
constexpr Colour kWhite = MakeColour(255, 255, 255);
constexpr Colour kGrey = MakeColour(128, 128, 128);

// Gives each test a resource folder of its own with three pictures and the skins that cut them up.
// The locator, the pools and the DPI manager are process-wide, so SetUp and TearDown both clear
// the pools, and the folder in use before is put back.
class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& locator = BkResourceLocator::Instance();
        oldFolder_ = locator.GetResFolder();
        locator.SetResFolder(dir.wstr() + L"/res");
        // Emptied because tests reuse numbers: two of them write a different 203.png, and a
        // picture kept from one would show up in the other.
        BkPngPool::Instance().Clear();
        BkSkinPool::Instance().Clear();
        BkStylePool::Instance().Reset();
        // Back to a default manager, so that a scaling rate set by an earlier test cannot change
        // the sizes expected here.
        BkDpiManager::Instance() = BkDpiManager();

        // 200: four 24 x 24 state pictures, red, green, blue, yellow.
        Canvas strip(96, 24);
        const Colour colours[] = {kRed, kGreen, kBlue, kYellow};
        for (int i = 0; i < 4; ++i)
            strip.FillRect(i * 24, 0, 24, 24, colours[i]);
        painttest::SavePng(strip, dir / "res" / "200.png");
        // 201: a 130 x 130 panel: 40 x 40 corners in their own colours, grey edges, white inside.
        Canvas panel(130, 130);
        panel.Fill(kGrey);
        panel.FillRect(40, 40, 50, 50, kWhite);
        panel.FillRect(0, 0, 40, 40, kRed);
        panel.FillRect(90, 0, 40, 40, kGreen);
        panel.FillRect(0, 90, 40, 40, kBlue);
        panel.FillRect(90, 90, 40, 40, kYellow);
        painttest::SavePng(panel, dir / "res" / "201.png");
        // 202: a 96 x 96 picture.
        Canvas big(96, 96);
        big.Fill(kBlue);
        painttest::SavePng(big, dir / "res" / "202.png");
        // A subwidth of 24 cuts the 96-pixel strip into 96 / 24 = 4 state pictures. A failed
        // ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(BkSkinPool::Instance().AddSkins(
            "<skins><png name=\"states\" src=\"200\" subwidth=\"24\"/>"
            "<png name=\"threestates\" src=\"200\" subwidth=\"24\"/>"
            "<png name=\"panel\" src=\"201\"/><png name=\"big\" src=\"202\"/></skins>",
            false));
    }
    void TearDown() override {
        BkResourceLocator::Instance().SetResFolder(oldFolder_);
        BkPngPool::Instance().Clear();
        BkSkinPool::Instance().Clear();
        BkStylePool::Instance().Reset();
    }

    // A test that needs another picture saves it under res before the control that draws it is
    // painted.
    testenv::TempDir dir;

private:
    std::wstring oldFolder_;
};

TEST_F(ControlsTest, DecodedImagesGoWithTheLastWindowThatDrewThem) {
    BkPngPool& pool = BkPngPool::Instance();
    // Held by pointer so the test can close this window at a chosen moment while the second one
    // stays open.
    auto first = std::make_unique<Window>(
        "<img id=\"1\" skin=\"big\" pos=\"0,0\"/><img id=\"2\" skin=\"panel\" pos=\"0,0\"/>", 130,
        130);
    Window second("<img id=\"1\" skin=\"panel\" pos=\"0,0\"/>", 130, 130);
    {
        Canvas canvas(130, 130);
        first->tree.Paint(canvas.cr(), {0, 0, 130, 130});
        second.tree.Paint(canvas.cr(), {0, 0, 130, 130});
    }
    // Both pictures are held after painting: 202 through the first window alone, 201 through both.
    EXPECT_TRUE(pool.IsHeld(202));
    EXPECT_TRUE(pool.IsHeld(201));

    first.reset();
    EXPECT_FALSE(pool.IsHeld(202)) << "only the closed window drew it";
    EXPECT_TRUE(pool.IsHeld(201)) << "the other window still draws it";
    Canvas panel(130, 130);
    second.tree.Paint(panel.cr(), {0, 0, 130, 130});
    EXPECT_TRUE(Near(panel.at(5, 5), kRed));
    // The yellow corner covers 90 to 129 in both directions, so (124, 124) lies inside it.
    EXPECT_TRUE(Near(panel.at(124, 124), kYellow));

    // A window that opens again decodes its picture again.
    Window again("<img id=\"1\" skin=\"big\" pos=\"0,0\"/>", 130, 130);
    Canvas big(130, 130);
    again.tree.Paint(big.cr(), {0, 0, 130, 130});
    EXPECT_TRUE(Near(big.at(5, 5), kBlue));
    EXPECT_TRUE(Near(big.at(95, 95), kBlue));
    // The picture ends at 96, so this pixel must still be transparent.
    EXPECT_EQ(big.at(100, 100).a, 0);
    EXPECT_TRUE(pool.IsHeld(202));

    // What is loaded outside any window stays for the process.
    ASSERT_TRUE(pool.GetImage(200));
    Window states("<imgbtn id=\"1\" skin=\"states\" pos=\"0,0\"/>", 50, 50);
    Canvas canvas(50, 50);
    states.tree.Paint(canvas.cr(), {0, 0, 50, 50});
    // Users are told apart by the address of their layout tree. Withdrawing this tree must not
    // drop a picture that was also loaded on its own.
    pool.ReleaseUser(&states.tree);
    EXPECT_TRUE(pool.IsHeld(200));
}

TEST_F(ControlsTest, ImageSizeComesFromItsSkinUnlessAskedOtherwise) {
    // In a pos, -0 is the far edge of the parent. Only the view with use_pos_size takes that edge
    // and fills the 300 x 200 window; the plain one keeps the 96 x 96 of its picture.
    Window w("<img id=\"1\" skin=\"big\" pos=\"0,0,-0,-0\"/>"
             "<img id=\"2\" skin=\"big\" pos=\"0,0,-0,-0\" use_pos_size=\"1\"/>"
             "<imgbtn id=\"3\" skin=\"states\" pos=\"10,10\"/>",
             300, 200);
    EXPECT_EQ(w.RectOf(1), (Rect{0, 0, 96, 96})) << "a 4-item pos only fixes the origin";
    EXPECT_EQ(w.RectOf(2), (Rect{0, 0, 300, 200}));
    // The origin 10 plus one picture of 24 gives 34; the whole strip would have reached 106.
    EXPECT_EQ(w.RectOf(3), (Rect{10, 10, 34, 34})) << "one state picture wide";
}

TEST_F(ControlsTest, HugeTiledBackgroundPaintsOnlyWhatTheSurfaceShows) {
    // 4 x 2: one column each of red, green, blue, yellow.
    Canvas small(4, 2);
    const Colour colours[] = {kRed, kGreen, kBlue, kYellow};
    for (int i = 0; i < 4; ++i)
        small.FillRect(i, 0, 1, 2, colours[i]);
    painttest::SavePng(small, dir / "res" / "203.png");
    ASSERT_TRUE(BkSkinPool::Instance().AddSkins(
        "<skins><png name=\"columns\" src=\"203\"/></skins>", false));
    // Painting the whole view would mean 40 billion pixels, so the test is only practical if the
    // work is limited to the visible part.
    Window w("<imgbg id=\"1\" skin=\"columns\" pos=\"0,0,200000,200000\"/>", 200000, 200000);
    ASSERT_EQ(w.RectOf(1), (Rect{0, 0, 200000, 200000}));
    Canvas canvas(100, 60);
    // Moves view pixel (100001, 100000) to canvas pixel (0, 0), so the canvas is a small window
    // deep inside the view.
    cairo_translate(canvas.cr(), -100001, -100000);
    w.tree.Paint(canvas.cr(), {100001, 100000, 100101, 100060});
    // The tile repeats every 4 columns from the view's origin. 100001 mod 4 = 1 gives the green
    // column, and the last probe, 100100 mod 4 = 0, gives red.
    EXPECT_TRUE(Near(canvas.at(0, 0), kGreen));
    EXPECT_TRUE(Near(canvas.at(1, 30), kBlue));
    EXPECT_TRUE(Near(canvas.at(2, 59), kYellow));
    EXPECT_TRUE(Near(canvas.at(99, 59), kRed));
}

TEST_F(ControlsTest, ImageButtonDrawsTheStatePictureTable) {
    struct Case {
        std::uint32_t state;
        Colour colour;
    };
    // The states select pictures 0 to 3 in strip order. Pressed is tested together with hover, and
    // the pressed picture must win.
    const Case cases[] = {
        {0, kRed},
        {view_state::kHover, kGreen},
        {view_state::kHover | view_state::kPressed, kBlue},
        {view_state::kDisabled, kYellow},
    };
    for (const Case& c : cases) {
        // A new window for each case, so that no state bits carry over from the one before.
        Window w("<imgbtn id=\"1\" skin=\"states\" pos=\"0,0\"/>", 50, 50);
        w.View(1).ChangeState(c.state, 0);
        Canvas canvas(50, 50);
        w.tree.Paint(canvas.cr(), {0, 0, 50, 50});
        EXPECT_TRUE(Near(canvas.at(12, 12), c.colour)) << "state " << c.state;
        // The view is only 24 pixels wide and high, so (30, 30) must stay untouched.
        EXPECT_EQ(canvas.at(30, 30).a, 0);
    }
}

TEST_F(ControlsTest, ImageButtonOfThreePicturesWrapsForDisabled) {
    // A 72-pixel picture with subwidth 24 has three states; disabled asks for 3 and gets 0.
    Canvas strip(72, 24);
    strip.FillRect(0, 0, 24, 24, kRed);
    strip.FillRect(24, 0, 24, 24, kGreen);
    strip.FillRect(48, 0, 24, 24, kBlue);
    painttest::SavePng(strip, dir / "res" / "203.png");
    ASSERT_TRUE(BkSkinPool::Instance().AddSkins(
        "<skins><png name=\"three\" src=\"203\" subwidth=\"24\"/></skins>", false));
    Window w("<imgbtn id=\"1\" skin=\"three\" pos=\"0,0\"/>", 50, 50);
    w.View(1).ChangeState(view_state::kDisabled, 0);
    Canvas canvas(50, 50);
    w.tree.Paint(canvas.cr(), {0, 0, 50, 50});
    EXPECT_TRUE(Near(canvas.at(12, 12), kRed));
}

TEST_F(ControlsTest, ExpendImageKeepsCornersAndStretchesTheCentre) {
    // The margins leave a 130 - 80 = 50 pixel centre in the picture. In the 584 x 530 view it
    // grows to 504 x 450, while the corners stay at 40 x 40.
    Window w("<expendimg id=\"1\" skin=\"panel\" pos=\"0,0,584,530\" margin_left=\"40\" "
             "margin_right=\"40\" margin_top=\"40\" margin_bottom=\"40\"/>",
             600, 560);
    Canvas canvas(600, 560);
    w.tree.Paint(canvas.cr(), {0, 0, 600, 560});
    EXPECT_TRUE(Near(canvas.at(0, 0), kRed));
    // The last pixel of the corner: a corner scaled down would already show another colour here.
    EXPECT_TRUE(Near(canvas.at(39, 39), kRed));
    EXPECT_TRUE(Near(canvas.at(583, 0), kGreen));
    // The right-hand corner starts at 584 - 40 = 544, so this is its first column and its last
    // row.
    EXPECT_TRUE(Near(canvas.at(544, 39), kGreen));
    EXPECT_TRUE(Near(canvas.at(0, 529), kBlue));
    EXPECT_TRUE(Near(canvas.at(583, 529), kYellow));
    EXPECT_TRUE(Near(canvas.at(292, 265), kWhite)) << "the 50 x 50 centre stretched";
    EXPECT_TRUE(Near(canvas.at(300, 10), kGrey)) << "top edge";
    EXPECT_EQ(canvas.at(590, 10).a, 0) << "nothing outside the view";
}

TEST_F(ControlsTest, ExpendImageAlphaAndEmptyViews) {
    // The second view runs from x = 100 to x = 100 and is therefore empty, which must neither draw
    // nor fail.
    Window w("<expendimg id=\"1\" skin=\"big\" pos=\"0,0,96,96\" skinalpha=\"128\"/>"
             "<expendimg id=\"2\" skin=\"big\" pos=\"100,0,100,96\"/>",
             200, 100);
    Canvas canvas(200, 100);
    w.tree.Paint(canvas.cr(), {0, 0, 200, 100});
    // An opaque picture drawn at skinalpha 128 leaves an alpha of about 128; the margin of 2
    // allows for rounding.
    EXPECT_NEAR(canvas.at(48, 48).a, 128, 2);
    // The maximum covers the whole canvas, so anything stronger drawn elsewhere would raise it
    // above the first view's value.
    EXPECT_EQ(canvas.MaxAlpha(), canvas.at(48, 48).a) << "nothing for the empty view";
}

TEST_F(ControlsTest, ClassBackgroundStateAndTextInsideItsRectangle) {
    ASSERT_TRUE(BkStylePool::Instance().AddDocument(
        "<style><class name=\"btn\" crbg=\"FF0000\" crbghover=\"00FF00\" crtext=\"FFFFFF\" "
        "textmode=\"25\"/></style>"));
    Window w("<button id=\"1\" class=\"btn\" pos=\"10,10,110,40\">确定</button>", 200, 100);
    Canvas canvas(200, 100);
    w.tree.Paint(canvas.cr(), {0, 0, 200, 100});
    EXPECT_TRUE(Near(canvas.at(12, 12), kRed));
    EXPECT_EQ(canvas.at(5, 5).a, 0);
    // Text ink lies inside the button.
    int white = 0;
    // Counts nearly white pixels, with a tolerance of 40 for smoothed glyph edges. The count shows
    // that text was drawn at all, and the check inside the loop that none of it left the button.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            if (Near(canvas.at(x, y), kWhite, 40)) {
                ++white;
                EXPECT_TRUE((Rect{10, 10, 110, 40}.Contains({x, y})));
            }
    EXPECT_GT(white, 10);
    // Goes through the real input path, unlike the tests that set a state directly, so the hover
    // colour depends on hit testing too.
    w.tree.Input().MouseMove({20, 20});
    // A fresh canvas, so the probe cannot read the red left by the first paint.
    Canvas hovered(200, 100);
    w.tree.Paint(hovered.cr(), {0, 0, 200, 100});
    EXPECT_TRUE(Near(hovered.at(12, 12), kGreen));
}

TEST_F(ControlsTest, PaintingARegionLeavesTheRestAlone) {
    ASSERT_TRUE(BkStylePool::Instance().AddDocument(
        "<style><class name=\"red\" crbg=\"FF0000\"/></style>"));
    Window w("<text class=\"red\" id=\"1\" pos=\"0,0,50,50\"/>"
             "<text class=\"red\" id=\"2\" pos=\"100,0,150,50\"/>",
             200, 100);
    Canvas canvas(200, 100);
    // The rectangle of view 2 is the region to paint. View 1 lies outside it, so its pixels keep
    // alpha 0.
    w.tree.Paint(canvas.cr(), w.RectOf(2));
    EXPECT_EQ(canvas.at(10, 10).a, 0);
    EXPECT_TRUE(Near(canvas.at(110, 10), kRed));
}

TEST_F(ControlsTest, ProgressRangeIsOrderedAndTheValueClamped) {
    CBkProgress progress;
    // The limits arrive the wrong way round, 100 and then 0, and are expected to be put in order
    // as 0 to 100. The value 150 then stops at 100.
    progress.SetAttribute("min", "100", true);
    progress.SetAttribute("max", "0", true);
    progress.SetAttribute("value", "150", true);
    EXPECT_EQ(progress.Min(), 0);
    EXPECT_EQ(progress.Max(), 100);
    EXPECT_EQ(progress.Value(), 100);
    progress.SetAttribute("value", "25", true);
    // 25 of 100 is a quarter, and a quarter of 200 pixels is 50.
    EXPECT_EQ(progress.FilledWidth(200), 50);
}

TEST_F(ControlsTest, ProgressOverRangesAsWideAsIntTable) {
    struct Case {
        int min, max, value;
        int filled; // of 200 pixels
        int percent;
    };
    // From INT_MIN to INT_MAX the span is 4294967295, which an int cannot hold. Results round
    // down: INT_MAX / 2 of INT_MAX is just under a half and gives 99 pixels and 49 percent. When
    // both limits are equal the answer is 0, with no division by the empty span.
    const Case cases[] = {
        {INT_MIN, INT_MAX, 0, 100, 50},
        {INT_MIN, INT_MAX, INT_MIN, 0, 0},
        {INT_MIN, INT_MAX, INT_MAX, 200, 100},
        {0, INT_MAX, INT_MAX, 200, 100},
        {0, INT_MAX, INT_MAX / 2, 99, 49},
        {INT_MIN, 0, -1, 199, 99},
        {-2000000000, 2000000000, 1000000000, 150, 75},
        {-100, 100, 0, 100, 50},
        {INT_MAX, INT_MAX, INT_MAX, 0, 0},
    };
    for (const Case& c : cases) {
        CBkProgress progress;
        progress.SetAttribute("min", std::to_string(c.min), true);
        progress.SetAttribute("max", std::to_string(c.max), true);
        progress.SetAttribute("value", std::to_string(c.value), true);
        EXPECT_EQ(progress.FilledWidth(200), c.filled)
            << c.min << ".." << c.max << " at " << c.value;
        EXPECT_EQ(progress.Percent(), c.percent) << c.min << ".." << c.max << " at " << c.value;
    }
}

TEST_F(ControlsTest, LoadingControlAnimatesThroughTheUiQueue) {
    // A strip of three 14-pixel frames: red, green, blue; 538 wide as the program's.
    Canvas strip(538, 42);
    strip.FillRect(0, 0, 538, 14, kRed);
    strip.FillRect(0, 14, 538, 14, kGreen);
    strip.FillRect(0, 28, 538, 14, kBlue);
    painttest::SavePng(strip, dir / "res" / "101.png");
    // The program's own strip is in its bundle, which is searched before loose files.
    auto& locator = BkResourceLocator::Instance();
    const std::string oldPrefix = locator.GetBundlePrefix();
    // No strip is found under this prefix, so the lookup goes on to the loose 101.png saved above.
    locator.SetBundlePrefix("/pelorin-test/res/");
    // Puts the prefix back in its destructor, because a failing ASSERT returns from the test early
    // and would skip a plain call at the end.
    struct RestorePrefix {
        BkResourceLocator& locator;
        std::string prefix;
        ~RestorePrefix() { locator.SetBundlePrefix(prefix); }
    } restore{locator, oldPrefix};
    ASSERT_TRUE(platform::EnsureMessageQueue()); // the animator posts to this thread
    // A task message carries the address of its IRunTask in wParam. Other messages taken from the
    // queue are dropped.
    const auto runTasks = [](platform::Message& m) {
        if (m.message == WM_RUN_TASK)
            reinterpret_cast<IRunTask*>(m.wParam)->Run();
    };
    Window w("<loadingctrl id=\"1\" pos=\"0,156,-0,268\"/>", 718, 400);
    auto* loading = dynamic_cast<LoadingCtrl*>(&w.View(1));
    ASSERT_NE(loading, nullptr);
    Canvas canvas(718, 400);
    w.tree.Paint(canvas.cr(), {0, 0, 718, 400});
    // Centred across: (718 - 538) / 2 = 90. Down the view, the 14-pixel frame at 244 ends at 258,
    // which leaves 10 pixels above the view's bottom at 268.
    EXPECT_EQ(loading->FramePosition(), (Point{90, 244}));
    EXPECT_TRUE(Near(canvas.at(100, 250), kRed));
    // The first paint drew the red frame 0, and the index has already moved on to the next one.
    EXPECT_EQ(loading->FrameIndex(), 1);
    // Run the queue until a frame task asked for a repaint.
    w.host.Clear();
    // The frames come in real time, so the loop polls, and the deadline turns an animation that
    // never starts into a failure and not a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (w.host.repaints.empty() && std::chrono::steady_clock::now() < deadline) {
        platform::Message m;
        if (platform::PeekMessage(m, true)) {
            runTasks(m);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_FALSE(w.host.repaints.empty());
    // A frame step repaints the whole control, not just the strip.
    EXPECT_EQ(w.host.repaints[0], w.RectOf(1));
    loading->Stop();
    Canvas after(718, 400);
    w.tree.Paint(after.cr(), {0, 0, 718, 400});
    EXPECT_EQ(after.at(100, 250).a, 0) << "a stopped control draws nothing";
    // Tasks still queued after the stop run harmlessly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::Message m;
    // Emptied while the window still exists, and so that no task is left in this thread's queue
    // for a later test.
    while (platform::PeekMessage(m, true))
        runTasks(m);
}

TEST_F(ControlsTest, RichTextWrapsByCharacterAndPlacesLinks) {
    CBkRichText rich;
    TiXmlDocument doc;
    ASSERT_TRUE(ParseXmlDocument("<richtext>abcdefghijklmnopqrstuvwxyz<br/><b>bold<br/>still</b>"
                                 "<a id=\"7\" color=\"0000FF\">a link that is long</a></richtext>",
                                 doc));
    rich.LoadFromXml(*doc.RootElement());
    // Lines are 60 pixels wide and 20 high, so line tops fall on 0, 20, 40 and so on.
    rich.Layout({0, 0, 60, 400});
    const auto& runs = rich.Runs();
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs[0].rect.top, 0);
    EXPECT_LT(runs[0].text.size(), 26u) << "the word is cut in the middle";
    EXPECT_EQ(runs[1].rect.top, 20) << "the rest on the next line";
    // Bold survives the line break inside <b>.
    std::vector<const RichTextRun*> bold;
    // Collects the bold runs in text order. The <br/> inside <b> must split them into two runs
    // without ending the bold style.
    for (const auto& run : runs)
        if (run.font & font_style::kBold)
            bold.push_back(&run);
    ASSERT_EQ(bold.size(), 2u); // "bold" and "still"; the link comes after </b>
    EXPECT_GT(bold[1]->rect.top, bold[0]->rect.top);
    ASSERT_EQ(rich.Links().size(), 1u);
    const RichTextLink& link = rich.Links()[0];
    EXPECT_EQ(link.id, 7);
    // Links are not cut like plain text: one that does not fit moves as a whole to the start of a
    // new line and may run past the right edge.
    EXPECT_EQ(link.rect.left, 0) << "a link wider than the line starts a line of its own";
    EXPECT_GT(link.rect.right, 60) << "and overflows";
}

TEST_F(ControlsTest, RichTextOffsetsPastIntStayOnLaterLines) {
    // A line 2 pixels wide: a huge offset crosses a line per 2 pixels.
    for (const char* offset : {"7FFFFFFF", "80000000", "FFFFFFFF", "123456789"}) {
        CBkRichText rich;
        TiXmlDocument doc;
        ASSERT_TRUE(ParseXmlDocument(
            std::string("<richtext>a<o offset=\"") + offset + "\"/>b</richtext>", doc));
        rich.LoadFromXml(*doc.RootElement());
        rich.Layout({0, 0, 2, 400});
        const auto& runs = rich.Runs();
        // The offset makes no run of its own; only "a" and "b" do.
        ASSERT_EQ(runs.size(), 2u) << offset;
        EXPECT_EQ(runs[0].rect.top, 0) << offset;
        // The second line starts at 20. A position that had wrapped round to a negative number
        // would fail here or in the check on the left edge.
        EXPECT_GE(runs[1].rect.top, 20) << offset << ": after the offset, on a later line";
        EXPECT_GT(runs[1].rect.bottom, runs[1].rect.top) << offset;
        EXPECT_GE(runs[1].rect.left, 0) << offset;
    }
}

TEST_F(ControlsTest, RichTextInABoxAtTheEndOfIntKeepsItsPiecesTheRightWayRound) {
    CBkRichText rich;
    TiXmlDocument doc;
    ASSERT_TRUE(ParseXmlDocument("<richtext>some text<a id=\"1\">a link far wider than the box "
                                 "it is laid out in</a><a id=\"2\">next</a><br/>more</richtext>",
                                 doc));
    rich.LoadFromXml(*doc.RootElement());
    // The first box starts 300 below INT_MAX and holds a link wider than its 200 pixels, so adding
    // up widths and line heights comes close to the end of int or passes it. The second box starts
    // at INT_MIN itself, where subtracting anything would overflow.
    for (const Rect& box : {Rect{INT_MAX - 300, INT_MAX - 300, INT_MAX - 100, INT_MAX - 100},
                            Rect{INT_MIN, INT_MIN, INT_MIN + 50, INT_MIN + 50}}) {
        rich.Layout(box);
        ASSERT_FALSE(rich.Runs().empty());
        for (const RichTextRun& run : rich.Runs()) {
            EXPECT_GE(run.rect.left, box.left) << box.left;
            // An edge that wrapped round would turn up on the wrong side of its opposite edge. An
            // edge held at the limit may equal it, hence no strict comparison.
            EXPECT_GE(run.rect.right, run.rect.left) << box.left;
            EXPECT_GE(run.rect.top, box.top) << box.left;
            EXPECT_GE(run.rect.bottom, run.rect.top) << box.left;
        }
    }
}

TEST_F(ControlsTest, SampleLayoutWithChineseTextRendersToPng) {
    ASSERT_TRUE(BkStylePool::Instance().AddDocument(
        "<style><class name=\"title\" crtext=\"202020\" font=\"0604\" textmode=\"24\"/>"
        "<class name=\"btn\" crbg=\"3370FF\" crbghover=\"5588FF\" crtext=\"FFFFFF\" "
        "textmode=\"25\"/><class name=\"bg\" crbg=\"F5F7FA\"/></style>"));
    // Puts most kinds of control into one window, with Chinese text and nested views, to show that
    // they lay out and paint together.
    Window w("<dlg class=\"bg\" pos=\"0,0,-0,-0\">"
             "<expendimg skin=\"panel\" pos=\"10,10,-10,-10\" margin_left=\"40\" "
             "margin_right=\"40\" margin_top=\"40\" margin_bottom=\"40\" skinalpha=\"60\"/>"
             "<text class=\"title\" pos=\"40,40,-40,80\">一键部署本地大模型</text>"
             "<text pos=\"40,90\">安装位置：/home/用户/VoroDSAi</text>"
             "<dlgbtn id=\"3011\" class=\"btn\" pos=\"|-80,-80,|80,-40\">"
             "<text class=\"btn\" pos=\"0,0,-0,-0\">立即部署</text></dlgbtn>"
             "<check id=\"5\" pos=\"40,130\">开机自动启动</check>"
             "<progress pos=\"40,170,-40,180\" value=\"40\"/></dlg>",
             480, 300);
    Canvas canvas(480, 300);
    w.tree.Paint(canvas.cr(), {0, 0, 480, 300});
    // In a pos, | counts from the centre: 480 / 2 - 80 = 160 is the button's left edge. Its top is
    // 300 - 80 = 220, so the probe sits on the first column, five rows down and clear of the label
    // in the middle.
    EXPECT_TRUE(Near(canvas.at(160, 225), MakeColour(0x33, 0x70, 0xFF), 40)) << "button";
    // The picture is written for a person to look at, and only when the variable names a folder;
    // the test itself does not depend on it.
    if (const char* folder = std::getenv("PELORIN_UI_DUMP"))
        canvas.WritePng(std::string(folder) + "/sample_layout.png");
}

} // namespace

namespace {

using namespace ui;

// Stands in for the program's image loader: records what views ask and cancel.
struct RecordingLoader final : IImageLoader, IUiViewContext {
    // Answers nothing by itself. The test calls OnResult on the view, so it decides when a picture
    // arrives and whether the request fails.
    int Request(const ImageRequest& request) override {
        requests.push_back(request);
        return 0;
    }
    void Cancel(IResultListener* listener) override { cancelled.push_back(listener); }
    IImageLoader* GetImageLoader() override { return this; }

    std::vector<ImageRequest> requests;
    std::vector<IResultListener*> cancelled;
};

// A picture of one colour, shared as the loader shares its pictures (one reference held here).
struct SharedPicture {
    explicit SharedPicture(Colour colour, Size size = {10, 10}) {
        BkImage bitmap = CreateImage(size);
        cairo_t* cr = cairo_create(bitmap.get());
        // Cairo takes channels from 0 to 1, so each 0 to 255 value is divided by 255.
        cairo_set_source_rgb(cr, ColourRed(colour) / 255.0, ColourGreen(colour) / 255.0,
                             ColourBlue(colour) / 255.0);
        cairo_paint(cr);
        cairo_destroy(cr);
        // The new object starts with the one reference that the destructor gives back. References
        // a view takes are the view's own to release.
        image = new LoadedImage(std::move(bitmap));
    }
    ~SharedPicture() { image->Release(); }
    // A copy would release the same single reference a second time.
    SharedPicture(const SharedPicture&) = delete;
    SharedPicture& operator=(const SharedPicture&) = delete;

    LoadedImage* image;
};

// Finds a view by its id and checks its type. It uses EXPECT_NE because GoogleTest's ASSERT macros
// return without a value and cannot be used in a function that has a result.
KBkImageDlg& ImageView(Window& w, int id) {
    auto* view = dynamic_cast<KBkImageDlg*>(&w.View(id));
    EXPECT_NE(view, nullptr);
    return *view;
}

TEST_F(ControlsTest, ImageDialogTakesItsAttributes) {
    Window w("<imagedlg id=\"1\" pos=\"0,0\"/>"
             "<imagedlg id=\"2\" pos=\"0,0\" size=\"40,30\" alphaicon=\"128\" use_cache=\"0\" "
             "maskparam=\"3\" imagesrc=\"https://127.0.0.1/a.png\"/>"
             "<imagedlg id=\"3\" pos=\"0,0\" size=\"40\"/><imagedlg id=\"4\" pos=\"0,0\" "
             "size=\"40,\"/>",
             200, 200);
    KBkImageDlg& plain = ImageView(w, 1);
    // 85 x 85 is the size without a size attribute, and also what an incomplete one such as "40"
    // or "40," falls back to.
    EXPECT_EQ(plain.WantedSize(), (Size{85, 85}));
    EXPECT_EQ(plain.AlphaIcon(), 255);
    EXPECT_EQ(plain.UseCache(), 1);
    EXPECT_EQ(w.RectOf(1).GetSize(), (Size{85, 85})) << "its natural size is the wanted one";
    KBkImageDlg& set = ImageView(w, 2);
    EXPECT_EQ(set.WantedSize(), (Size{40, 30}));
    EXPECT_EQ(w.RectOf(2).GetSize(), (Size{40, 30}));
    EXPECT_EQ(set.AlphaIcon(), 128);
    EXPECT_EQ(set.UseCache(), 0);
    EXPECT_EQ(set.ImageUrl(), L"https://127.0.0.1/a.png");
    EXPECT_EQ(ImageView(w, 3).WantedSize(), (Size{85, 85})) << "no comma";
    EXPECT_EQ(ImageView(w, 4).WantedSize(), (Size{85, 85})) << "nothing after the comma";
    // A negative result marks an attribute that neither this control nor the one it builds on
    // knows.
    EXPECT_LT(set.SetAttribute("no_such_attribute", "1", false), 0);
    EXPECT_EQ(set.SetAttribute("skin", "", false), 1) << "the img attributes still apply";

    // A new size asks for a relayout.
    EXPECT_EQ(set.SetAttribute("size", "50,20", false), 1);
    // The rectangle comes from layout, so the new size reaches it only through this call.
    w.tree.Relayout({200, 200});
    EXPECT_EQ(w.RectOf(2).GetSize(), (Size{50, 20}));
}

TEST_F(ControlsTest, ImageDialogSizeFollowsTheWindowsRate) {
    DpiCoreSettings on;
    on.scalingSwitch = 1;
    on.supportProcess = L"pelorin";
    // 144 dpi is 1.5 times the usual 96. The process name passed here matches the supported one in
    // the settings.
    BkDpiManager::Instance() = BkDpiManager(on, L"pelorin", {true, true, 144});
    {
        // The block ends the tree's life before the manager it was scaled with is replaced.
        LayoutTree tree(nullptr);
        ASSERT_TRUE(tree.Load("<layer width=\"400\" height=\"300\" dpiaware=\"1\"><body>"
                              "<imagedlg id=\"1\" pos=\"0,0\" size=\"40,30\"/></body></layer>"));
        auto* view = dynamic_cast<KBkImageDlg*>(tree.FindViewById(1));
        ASSERT_NE(view, nullptr);
        // 40 * 1.5 = 60 and 30 * 1.5 = 45.
        EXPECT_EQ(view->WantedSize(), (Size{60, 45}));
    }
    // An ASSERT that fails above skips this line; SetUp of the next test resets the manager as
    // well.
    BkDpiManager::Instance() = BkDpiManager();
}

TEST_F(ControlsTest, ImageDialogShowsItsStandByPictureUntilThePictureArrives) {
    // Stand-by: 200 x 100, blue quarters at both ends and green in the middle half. Covering
    // 85 x 85 scales it to 170 x 85 and shows its middle, which is all green.
    Canvas standBy(200, 100);
    standBy.Fill(kBlue);
    // Scaled by 0.85, the green from 50 to 150 becomes 42.5 to 127.5, exactly the 85 pixels in the
    // middle of 170. Without the crop, blue would show at the sides.
    standBy.FillRect(50, 0, 100, 100, kGreen);
    painttest::SavePng(standBy, dir / "stand_by.png");

    RecordingLoader loader;
    // Declared before the window, so the test's reference is still held when the view goes away.
    SharedPicture red(kRed);
    {
        Window w("<imagedlg id=\"1\" pos=\"0,0\" alphaicon=\"255\"/>", 100, 100);
        KBkImageDlg& view = ImageView(w, 1);
        view.SetViewContext(&loader);
        view.SetLocalImage((dir / "stand_by.png").wstring());
        // Setting the address only stores it. The first paint sends the request, so a view that is
        // never shown costs no load.
        view.SetImageUrl(L"https://127.0.0.1/qr.png");
        EXPECT_TRUE(loader.requests.empty()) << "nothing is asked before the first paint";

        Canvas canvas(100, 100);
        w.tree.Paint(canvas.cr(), {0, 0, 100, 100});
        ASSERT_EQ(loader.requests.size(), 1u);
        EXPECT_EQ(loader.requests[0].listener, &view);
        EXPECT_EQ(loader.requests[0].source, L"https://127.0.0.1/qr.png");
        EXPECT_EQ(loader.requests[0].width, 85);
        EXPECT_EQ(loader.requests[0].height, 85);
        EXPECT_TRUE(loader.requests[0].useCache);
        ASSERT_TRUE(view.LocalBitmap());
        // The stand-by picture is kept at the size of the view, already scaled and cropped, and
        // not at its original 200 x 100.
        EXPECT_EQ(ImageSize(view.LocalBitmap()), (Size{85, 85}));
        EXPECT_TRUE(Near(canvas.at(2, 42), kGreen)) << "the middle of the stand-by picture";
        EXPECT_TRUE(Near(canvas.at(82, 42), kGreen));

        w.tree.Paint(canvas.cr(), {0, 0, 100, 100});
        EXPECT_EQ(loader.requests.size(), 1u) << "asked once, not at every paint";

        w.host.Clear();
        // Plays the loader delivering its picture. The view must ask for exactly one repaint, and
        // the paint after that shows it.
        view.OnResult(red.image);
        EXPECT_EQ(w.host.repaints.size(), 1u);
        w.tree.Paint(canvas.cr(), {0, 0, 100, 100});
        EXPECT_TRUE(Near(canvas.at(42, 42), kRed)) << "the picture replaces the stand-by one";
        // The picture is only 10 x 10, and (84, 84) is the last pixel of the 85 x 85 view.
        EXPECT_TRUE(Near(canvas.at(84, 84), kRed)) << "stretched over the view";

        view.OnResult(nullptr);
        // Compares addresses: the view still holds the very object it was given, so a late failure
        // does not bring back the stand-by picture.
        EXPECT_EQ(view.CurrentImage(), red.image) << "a later failure keeps the picture";
        EXPECT_FALSE(view.RetryPending());

        // A new address asks again at the next paint.
        view.SetImageUrl(L"https://127.0.0.1/other.png");
        w.tree.Paint(canvas.cr(), {0, 0, 100, 100});
        ASSERT_EQ(loader.requests.size(), 2u);
        EXPECT_EQ(loader.requests[1].source, L"https://127.0.0.1/other.png");
        EXPECT_EQ(loader.cancelled.size(), 1u) << "the earlier request is withdrawn first";
        // Emptied so that the count after the block covers only what the view withdraws on
        // destruction.
        loader.cancelled.clear();
    }
    ASSERT_EQ(loader.cancelled.size(), 1u) << "the view withdraws when it goes away";
}

TEST_F(ControlsTest, ImageDialogAsksOnceMoreAfterAFailureAndNeverAfterItWentAway) {
    ASSERT_TRUE(platform::EnsureMessageQueue()); // the retry timer runs on this thread
    RecordingLoader loader;
    // Keeps the message queue running until the condition holds, as the retry timer needs it to
    // fire. After 20 seconds it gives up.
    const auto pumpUntil = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            platform::Message m;
            if (platform::PeekMessage(m, true))
                platform::DispatchMessage(m);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Evaluated afresh, so a timeout returns false and the ASSERT at the call reports it.
        return done();
    };
    {
        Window w("<imagedlg id=\"1\" pos=\"0,0\" imagesrc=\"https://127.0.0.1/qr.png\"/>", 100,
                 100);
        KBkImageDlg& view = ImageView(w, 1);
        view.SetViewContext(&loader);
        Canvas canvas(100, 100);
        w.tree.Paint(canvas.cr(), {0, 0, 100, 100});
        ASSERT_EQ(loader.requests.size(), 1u);

        view.OnResult(nullptr);
        EXPECT_TRUE(view.RetryPending());
        w.host.Clear();
        // The retry itself does not call the loader. It ends the pending state and asks for a
        // repaint, and the paint sends the second request.
        ASSERT_TRUE(pumpUntil([&] { return !view.RetryPending(); }));
        EXPECT_FALSE(w.host.repaints.empty()) << "the retry asks for a paint";
        w.tree.Paint(canvas.cr(), {0, 0, 100, 100});
        EXPECT_EQ(loader.requests.size(), 2u) << "which asks the loader again";

        view.OnResult(nullptr);
        // The second failure in a row starts no further timer, so an address that cannot be loaded
        // is not asked for endlessly.
        EXPECT_FALSE(view.RetryPending()) << "one repeat only";
    }
    {
        // A view that goes away while its retry waits: the timer finds nothing to touch.
        Window w("<imagedlg id=\"1\" pos=\"0,0\" imagesrc=\"https://127.0.0.1/qr.png\"/>", 100,
                 100);
        KBkImageDlg& view = ImageView(w, 1);
        view.SetViewContext(&loader);
        Canvas canvas(100, 100);
        w.tree.Paint(canvas.cr(), {0, 0, 100, 100});
        view.OnResult(nullptr);
        // Makes sure that the timer really is waiting when the block ends and destroys the view.
        ASSERT_TRUE(view.RetryPending());
    }
    const std::size_t asked = loader.requests.size();
    // Pumps half a second past the retry delay, so a timer that survived the view would have had
    // its chance to fire.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(KBkImageDlg::kRetryDelayMs + 500);
    pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    // The loader outlives both views, so a late request would be counted here.
    EXPECT_EQ(loader.requests.size(), asked);
}

} // namespace
