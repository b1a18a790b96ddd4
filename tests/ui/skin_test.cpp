/*
 * Checks how skins turn XML attributes and numbered pictures into pixels, from the nine-grid
 * geometry up to the pool that holds skins by name. A drawing test saves a picture under its
 * number in a temporary folder, builds a skin whose src is that number, draws it on a canvas and
 * samples pixels whose colours tell which part of the picture landed there. The fixture points the
 * process-wide locator, image pool and DPI manager at that folder and resets them around every
 * test. Pictures are saved before the draw that needs them, and the image pool is cleared when a
 * new file should be noticed.
 */
#include "ui/dpi/dpi_manager.h"
#include "ui/paint/nine_grid.h"
#include "ui/paint/png_pool.h"
#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/view_look.h"
#include "ui/resources/resource_locator.h"
#include "ui/resources/xml_document.h"

#include "common/huge_png.h"
#include "common/test_env.h"
#include "paint_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace ui;
using painttest::Canvas;
using painttest::Near;

constexpr Colour kRed = MakeColour(255, 0, 0);
constexpr Colour kGreen = MakeColour(0, 255, 0);
constexpr Colour kBlue = MakeColour(0, 0, 255);
constexpr Colour kYellow = MakeColour(255, 255, 0);
constexpr Colour kWhite = MakeColour(255, 255, 255);
constexpr Colour kGrey = MakeColour(128, 128, 128);
constexpr Colour kBlack = MakeColour(0, 0, 0);

// Compares whole vectors, so the order of the pieces is checked as well as their rectangles: left
// column, right column, top and bottom edges, then the centre. Pieces that a zero margin would
// make empty are left out, which is why two side margins give three pieces and not nine.
TEST(NineGridTest, PieceGeometryTable) {
    struct Case {
        const char* name;
        // Rectangles are left, top, right, bottom with the far sides exclusive; margins are left,
        // right, top, bottom, so {4, 4, 0, 0} splits the width alone.
        Rect src;
        Margins sm;
        Rect dst;
        Margins dm;
        // With OnlyWhenInside each axis is judged by itself, and margins that use up the whole
        // length count as not fitting. In the 20 x 60 case 10 + 10 is not less than 20, so the
        // width stays whole, while 10 + 10 is less than 60 and the height is still cut into three
        // bands.
        NineGridFit fit;
        std::vector<ImagePiece> pieces;
    };
    const Case cases[] = {
        {"no margins: one stretched piece",
         {0, 0, 10, 10},
         {},
         {5, 5, 105, 55},
         {},
         NineGridFit::Always,
         {{{0, 0, 10, 10}, {5, 5, 105, 55}}}},
        {"all margins: corners keep their size",
         {0, 0, 30, 30},
         {10, 10, 10, 10},
         {0, 0, 100, 60},
         {10, 10, 10, 10},
         NineGridFit::Always,
         {{{0, 0, 10, 10}, {0, 0, 10, 10}},       // top-left
          {{0, 20, 10, 30}, {0, 50, 10, 60}},     // bottom-left
          {{0, 10, 10, 20}, {0, 10, 10, 50}},     // left edge
          {{20, 0, 30, 10}, {90, 0, 100, 10}},    // top-right
          {{20, 20, 30, 30}, {90, 50, 100, 60}},  // bottom-right
          {{20, 10, 30, 20}, {90, 10, 100, 50}},  // right edge
          {{10, 0, 20, 10}, {10, 0, 90, 10}},     // top edge
          {{10, 20, 20, 30}, {10, 50, 90, 60}},   // bottom edge
          {{10, 10, 20, 20}, {10, 10, 90, 50}}}}, // centre
        {"left and right only: three slices",
         {24, 0, 48, 8},
         {4, 4, 0, 0},
         {0, 0, 40, 8},
         {4, 4, 0, 0},
         NineGridFit::Always,
         {{{24, 0, 28, 8}, {0, 0, 4, 8}},
          {{44, 0, 48, 8}, {36, 0, 40, 8}},
          {{28, 0, 44, 8}, {4, 0, 36, 8}}}},
        {"margins that do not fit are not split when asked",
         {0, 0, 30, 30},
         {10, 10, 10, 10},
         {0, 0, 20, 60},
         {10, 10, 10, 10},
         NineGridFit::OnlyWhenInside,
         {{{0, 0, 30, 10}, {0, 0, 20, 10}},
          {{0, 20, 30, 30}, {0, 50, 20, 60}},
          {{0, 10, 30, 20}, {0, 10, 20, 50}}}},
        {"neither axis fits: a single piece",
         {0, 0, 30, 30},
         {10, 10, 10, 10},
         {0, 0, 15, 15},
         {10, 10, 10, 10},
         NineGridFit::OnlyWhenInside,
         {{{0, 0, 30, 30}, {0, 0, 15, 15}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NineGrid(c.src, c.sm, c.dst, c.dm, c.fit), c.pieces);
    }
}

// Skin images made in the test, served as loose files of a temporary resource folder.
class SkinTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& locator = BkResourceLocator::Instance();
        oldFolder_ = locator.GetResFolder();
        locator.SetResFolder(dir.wstr() + L"/res");
        // Tests reuse picture numbers such as 16 and 20 for files in different folders, so images
        // held from an earlier test must go.
        BkPngPool::Instance().Clear();
        // Drawings for one scale are looked up below this folder by factor and process name, for
        // instance dpiimg/1.5/app/20_1.5.png for picture 20.
        BkPngPool::Instance().SetPerScaleSearch(dir.wstr() + L"/dpiimg", L"app");
        BkDpiManager::Instance() = BkDpiManager();
    }
    void TearDown() override {
        BkResourceLocator::Instance().SetResFolder(oldFolder_);
        BkPngPool::Instance().Clear();
        BkPngPool::Instance().SetPerScaleSearch(L"", L"");
        // Some tests switch the shared manager to a factor of 1.5; a fresh one keeps that from
        // scaling the draws of later tests.
        BkDpiManager::Instance() = BkDpiManager();
    }

    // Four 24 x 24 state pictures side by side: red, green, blue, yellow.
    void MakeStateStrip(int id) {
        Canvas strip(96, 24);
        const Colour colours[] = {kRed, kGreen, kBlue, kYellow};
        // State n starts at x = 24 * n, so the colour found after a draw tells which state was
        // picked.
        for (int i = 0; i < 4; ++i)
            strip.FillRect(i * 24, 0, 24, 24, colours[i]);
        painttest::SavePng(strip, dir / "res" / (std::to_string(id) + ".png"));
    }
    // 30 x 30 with four 10 x 10 corners in their own colours, grey edges, white centre.
    void MakeFramed(int id, const std::filesystem::path& file = {}) {
        Canvas framed(30, 30);
        // Grey goes down first and the later squares cover parts of it; what stays grey is the
        // four 10-pixel edges.
        framed.Fill(kGrey);
        framed.FillRect(10, 10, 10, 10, kWhite);
        framed.FillRect(0, 0, 10, 10, kRed);
        framed.FillRect(20, 0, 10, 10, kGreen);
        framed.FillRect(0, 20, 10, 10, kBlue);
        framed.FillRect(20, 20, 10, 10, kYellow);
        painttest::SavePng(framed,
                           file.empty() ? dir / "res" / (std::to_string(id) + ".png") : file);
    }
    std::unique_ptr<CBkSkinBase> Skin(const std::string& xml) {
        TiXmlDocument doc;
        EXPECT_TRUE(ParseXmlDocument(xml, doc));
        // The tag of the root element chooses the kind of skin, and the same element then supplies
        // its attributes. The document is destroyed on return, so the skin has to take what it
        // needs from it in LoadFromXml.
        auto skin = CreateSkin(doc.RootElement()->Value());
        skin->LoadFromXml(*doc.RootElement());
        return skin;
    }

    testenv::TempDir dir;

private:
    std::wstring oldFolder_;
};

TEST_F(SkinTest, StatePictureSelectionTable) {
    MakeStateStrip(16);
    // The requested subheight of 9 has no effect: the state size below is 24 x 24, with the full
    // height of the strip.
    auto skin = Skin("<png name=\"s\" src=\"16\" subwidth=\"24\" subheight=\"9\"/>");
    EXPECT_FALSE(skin->HasSingleState());
    EXPECT_EQ(skin->GetStateSize(), (Size{24, 24}));
    struct Case {
        int state;
        Colour colour;
    };
    // A state past the last picture wraps round: 5 % 4 = 1 gives green and 0x10 % 4 = 0 gives red.
    // A negative state falls back to the first picture; it does not count from the end.
    const Case cases[] = {{0, kRed},   {1, kGreen}, {2, kBlue},  {3, kYellow},
                          {5, kGreen}, {-1, kRed},  {0x10, kRed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The target is twice as wide as the 24-pixel picture, so smoothing at its right edge
        // could pull in colour from the next state. The sample at (47, 29) is the pixel where that
        // would show.
        Canvas canvas(48, 30);
        skin->DrawScaled(canvas.cr(), {0, 0, 48, 30}, c.state, false, 255);
        EXPECT_TRUE(Near(canvas.at(0, 0), c.colour));
        EXPECT_TRUE(Near(canvas.at(47, 29), c.colour)) << "stretched, no neighbour bleeds in";
        EXPECT_TRUE(Near(canvas.at(24, 15), c.colour));
    }

    // A subwidth of 200 exceeds the 96-pixel strip, so no state can be cut out and the whole strip
    // is drawn for any state asked for.
    auto wide = Skin("<png name=\"w\" src=\"16\" subwidth=\"200\"/>");
    for (const int state : {0, 1, 2, 3}) {
        Canvas canvas(96, 24);
        wide->DrawScaled(canvas.cr(), {0, 0, 96, 24}, state, false, 255);
        EXPECT_TRUE(Near(canvas.at(1, 1), kRed)) << "one picture for every state";
        EXPECT_TRUE(Near(canvas.at(94, 1), kYellow));
    }
}

TEST_F(SkinTest, ClassSkinOfThreePicturesByViewState) {
    // A 240-pixel strip of three 80-pixel pictures, as a download button's class skin.
    Canvas strip(240, 20);
    strip.FillRect(0, 0, 80, 20, kRed);
    strip.FillRect(80, 0, 80, 20, kGreen);
    strip.FillRect(160, 0, 80, 20, kBlue);
    painttest::SavePng(strip, dir / "res" / "40.png");
    auto skin = Skin("<png name=\"button_download\" src=\"40\" subwidth=\"80\"/>");
    using namespace view_state;
    struct Case {
        std::uint32_t bits;
        Colour raw;       // state bits passed as they are
        Colour corrected; // with "correctdrawbg"
    };
    // Hover selects picture 1 and pressed picture 2, so both bits together give 1 + 2 = 3, and 3 %
    // 3 = 0 shows the normal picture, red. The corrected state lets pressed win and shows blue.
    const Case cases[] = {
        {0, kRed, kRed},          {kHover, kGreen, kGreen},  {kHover | kPressed, kRed, kBlue},
        {kPressed, kBlue, kBlue}, {kDisabled, kGreen, kRed}, // 0x10 % 3 == 1; index 3 wraps to 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        for (const bool correct : {false, true}) {
            Canvas canvas(80, 20);
            // BackgroundSkinState turns the view bits into the number handed to the skin; the wrap
            // by the number of pictures happens afterwards, inside the draw.
            skin->DrawScaled(canvas.cr(), {0, 0, 80, 20}, BackgroundSkinState(c.bits, correct),
                             false, 255);
            EXPECT_TRUE(Near(canvas.at(40, 10), correct ? c.corrected : c.raw)) << correct;
        }
    }
}

TEST_F(SkinTest, NineGridKeepsCornerPixelsWhateverTheSize) {
    MakeFramed(20);
    auto skin = Skin("<png name=\"f\" src=\"20\" margin_left=\"10\" margin_right=\"10\" "
                     "margin_top=\"10\" margin_bottom=\"10\"/>");
    // Two of the sizes leave a thin middle: 31 - 20 = 11 columns and 25 - 20 = 5 rows. They catch
    // corners that get scaled when there is little room between them.
    for (const Size size : {Size{100, 60}, Size{31, 200}, Size{400, 25}}) {
        SCOPED_TRACE(size.width);
        Canvas canvas(size.width, size.height);
        skin->DrawScaled(canvas.cr(), Rect::FromOriginSize({}, size), 0, false, 255);
        // Setting this variable to a folder keeps the drawn pictures for viewing. The file name
        // holds the width alone, so an added size needs a width of its own to avoid overwriting
        // another.
        if (const char* folder = std::getenv("PELORIN_UI_DUMP"))
            canvas.WritePng(std::string(folder) + "/ninegrid_" + std::to_string(size.width) +
                            ".png");
        const int r = size.width - 1, b = size.height - 1;
        EXPECT_TRUE(Near(canvas.at(0, 0), kRed));
        EXPECT_TRUE(Near(canvas.at(9, 9), kRed)) << "corners keep their 10 pixels";
        EXPECT_TRUE(Near(canvas.at(r, 0), kGreen));
        EXPECT_TRUE(Near(canvas.at(r - 9, 9), kGreen));
        EXPECT_TRUE(Near(canvas.at(0, b), kBlue));
        EXPECT_TRUE(Near(canvas.at(r, b), kYellow));
        EXPECT_TRUE(Near(canvas.at(r - 9, b - 9), kYellow));
        EXPECT_TRUE(Near(canvas.at(size.width / 2, 0), kGrey)) << "edges between corners";
        EXPECT_TRUE(Near(canvas.at(0, size.height / 2), kGrey));
        // There is a centre only when both sides exceed the 10 + 10 pixels of the corners. The two
        // samples are its first and last pixel: for width 31 they are columns 10 and 30 - 10 = 20.
        if (size.width > 20 && size.height > 20) {
            EXPECT_TRUE(Near(canvas.at(10, 10), kWhite)) << "centre stretched";
            EXPECT_TRUE(Near(canvas.at(r - 10, b - 10), kWhite));
        }
    }

    // Without margins the whole picture is stretched: the red corner grows.
    auto plain = Skin("<png name=\"p\" src=\"20\"/>");
    // Growing from 30 to 90 makes the 10-pixel corner 30 pixels wide, so (25, 25) is still red;
    // with the margins above it would be white centre.
    Canvas canvas(90, 90);
    plain->DrawScaled(canvas.cr(), {0, 0, 90, 90}, 0, false, 255);
    EXPECT_TRUE(Near(canvas.at(25, 25), kRed));
}

TEST_F(SkinTest, AlphaIsAppliedAndBelowOneDrawsNothing) {
    MakeStateStrip(16);
    auto skin = Skin("<png name=\"s\" src=\"16\" subwidth=\"24\"/>");
    struct Case {
        int alpha;
        int minA, maxA;
    };
    // The ranges leave room for rounding: 128 may come out as 126 to 130, and 1 may vanish or
    // become 2. Zero has no slack, because nothing at all may be drawn.
    for (const Case c : {Case{255, 255, 255}, Case{128, 126, 130}, Case{1, 0, 2}, Case{0, 0, 0}}) {
        Canvas canvas(24, 24);
        skin->DrawScaled(canvas.cr(), {0, 0, 24, 24}, 2, false, c.alpha);
        const auto p = canvas.at(12, 12);
        EXPECT_GE(p.a, c.minA) << c.alpha;
        EXPECT_LE(p.a, c.maxA) << c.alpha;
        // At alpha 1 or 0 a pixel keeps too little colour to compare, so the blue is checked for
        // 255 and 128 alone.
        if (c.alpha > 16) {
            EXPECT_TRUE(Near(p, kBlue, 8, c.minA));
        }
    }
}

TEST_F(SkinTest, FlipMirrorsLeftToRight) {
    MakeStateStrip(16);
    // No subwidth is given, so the whole strip is one picture and a mirror image is visible as
    // yellow on the left. A single state picture is one flat colour and would look the same either
    // way.
    auto flipped = Skin("<png name=\"f\" src=\"16\" flip=\"1\"/>");
    Canvas canvas(96, 24);
    flipped->DrawScaled(canvas.cr(), {0, 0, 96, 24}, 0, false, 255);
    EXPECT_TRUE(Near(canvas.at(0, 0), kYellow));
    EXPECT_TRUE(Near(canvas.at(95, 0), kRed));

    auto turned = Skin("<png name=\"t\" src=\"16\" fliptype=\"1\"/>");
    EXPECT_EQ(turned->GetStateSize(), (Size{24, 96})) << "a quarter turn swaps the sides";
    Canvas tall(24, 96);
    turned->DrawScaled(tall.cr(), {0, 0, 24, 96}, 0, false, 255);
    EXPECT_TRUE(Near(tall.at(0, 0), kRed)) << "clockwise: the left end goes to the top";
    EXPECT_TRUE(Near(tall.at(0, 95), kYellow));
}

TEST_F(SkinTest, MissingImageDrawsNothing) {
    auto skin = Skin("<png name=\"m\" src=\"999\"/>");
    // A failed load is reported here, yet the draws below must remain harmless: callers may draw
    // without asking first, and layout gets a size of 0 x 0.
    EXPECT_FALSE(skin->EnsureLoaded());
    Canvas canvas(10, 10);
    skin->DrawScaled(canvas.cr(), {0, 0, 10, 10}, 0, false, 255);
    skin->DrawNatural(canvas.cr(), {0, 0, 10, 10}, 0);
    skin->DrawStretched(canvas.cr(), {0, 0, 10, 10}, 0, 1);
    EXPECT_EQ(canvas.InkCount(), 0);
    EXPECT_EQ(skin->GetStateSize(), (Size{0, 0}));
}

TEST_F(SkinTest, APictureBeyondThePixelBudgetIsNeverDrawn) {
    // A loose override that declares 5000 x 5000 pixels in a few kilobytes: the skin is missing.
    std::filesystem::create_directories(dir / "res");
    // The picture would unpack to 25 million pixels however small its file is, so the size of the
    // file says nothing about the cost of loading it.
    std::ofstream(dir / "res" / "30.png", std::ios::binary) << testpng::BlackPng(5000, 5000);
    auto skin = Skin("<png name=\"h\" src=\"30\"/>");
    EXPECT_FALSE(skin->EnsureLoaded());
    EXPECT_EQ(BkPngPool::Instance().GetImage(30), nullptr);

    // Such a per-scale drawing is passed over for the base image.
    DpiCoreSettings on;
    // The process named here has to agree with the one given to the manager and with the app
    // folder of the scaled drawings. The 144 dpi display against the usual 96 gives 144 / 96 =
    // 1.5.
    on.scalingSwitch = 1;
    on.supportProcess = L"app";
    BkDpiManager::Instance() = BkDpiManager(on, L"app", {true, true, 144}); // factor 1.5
    MakeFramed(31);
    std::filesystem::create_directories(dir / "dpiimg" / "1.5" / "app");
    std::ofstream(dir / "dpiimg" / "1.5" / "app" / "31_1.5.png", std::ios::binary)
        << testpng::BlackPng(5000, 5000);
    // This call answers for the scaled drawing alone and is empty although base picture 31 exists;
    // the fallback to the base image happens in the skin's draw.
    EXPECT_FALSE(BkPngPool::Instance().GetScaledImage(31));
    auto scaled = Skin("<png name=\"s\" src=\"31\"/>");
    // 45 is 30 * 1.5, so the base picture fills the canvas and its red corner covers 15 pixels.
    // The refused drawing is black, so red at (2, 2) proves which of the two was used.
    Canvas canvas(45, 45);
    scaled->DrawScaled(canvas.cr(), {0, 0, 45, 45}, 0, true, 255);
    EXPECT_TRUE(Near(canvas.at(2, 2), kRed)) << "the base image, scaled";
}

TEST_F(SkinTest, ScaledDrawsUseScaledMarginsAndPerScaleImages) {
    DpiCoreSettings on;
    on.scalingSwitch = 1;
    on.supportProcess = L"app";
    BkDpiManager::Instance() = BkDpiManager(on, L"app", {true, true, 144}); // factor 1.5
    MakeFramed(20);
    auto skin = Skin("<png name=\"f\" src=\"20\" margin_left=\"10\" margin_right=\"10\" "
                     "margin_top=\"10\" margin_bottom=\"10\"/>");
    Canvas canvas(100, 60);
    // The 10-pixel margins become 10 * 1.5 = 15 on the canvas while the base picture is still cut
    // at 10. Red therefore ends at 14, and yellow begins at 100 - 15 = 85 across and 60 - 15 = 45
    // down.
    skin->DrawScaled(canvas.cr(), {0, 0, 100, 60}, 0, true, 255);
    EXPECT_TRUE(Near(canvas.at(14, 14), kRed)) << "corners grow to 15 pixels";
    EXPECT_TRUE(Near(canvas.at(85, 45), kYellow));
    EXPECT_TRUE(Near(canvas.at(50, 30), kWhite));

    // Margins that no longer fit are not split: 15 + 15 >= 28, so the width is one stretch.
    Canvas narrow(28, 60);
    // The height still splits, since 15 + 15 is less than 60: the bottom band covers rows 45 to 59
    // and holds blue, grey and yellow squeezed into 28 columns. Column 13 lies in its grey middle,
    // with a wider tolerance for blending.
    skin->DrawScaled(narrow.cr(), {0, 0, 28, 60}, 0, true, 255);
    EXPECT_TRUE(Near(narrow.at(0, 0), kRed));
    EXPECT_TRUE(Near(narrow.at(27, 0), kGreen));
    EXPECT_TRUE(Near(narrow.at(13, 59), kGrey, 40)) << "the stretched bottom band's middle";

    // A drawing for 1.5 replaces the base image: its 45 x 45 picture with 15-pixel corners.
    Canvas big(45, 45);
    big.Fill(kBlack);
    big.FillRect(0, 0, 15, 15, kBlue);
    painttest::SavePng(big, dir / "dpiimg" / "1.5" / "app" / "20_1.5.png");
    // Picture 20 has already been drawn from its base file, so the pool is emptied and a new skin
    // is built to make the next draw look for files afresh.
    BkPngPool::Instance().Clear();
    auto again = Skin("<png name=\"g\" src=\"20\" margin_left=\"10\" margin_right=\"10\" "
                      "margin_top=\"10\" margin_bottom=\"10\"/>");
    Canvas fromScaled(100, 60);
    // The attributes still say 10, in base pixels. Scaled to 15 they match the corners of the 45 x
    // 45 drawing, so blue reaches (14, 14) and the centre is black.
    again->DrawScaled(fromScaled.cr(), {0, 0, 100, 60}, 0, true, 255);
    EXPECT_TRUE(Near(fromScaled.at(14, 14), kBlue));
    EXPECT_TRUE(Near(fromScaled.at(50, 30), kBlack));

    // Without the scale flag the same skin draws the base image 1:1.
    Canvas unscaled(100, 60);
    // The choice between the scaled and the base picture is made per draw, not fixed when the skin
    // first loads: the object that has just drawn blue now draws red, with margins of 10 again.
    again->DrawScaled(unscaled.cr(), {0, 0, 100, 60}, 0, false, 255);
    EXPECT_TRUE(Near(unscaled.at(9, 9), kRed));
    EXPECT_TRUE(Near(unscaled.at(10, 10), kWhite));
}

TEST_F(SkinTest, NaturalAndStretchedDraws) {
    MakeStateStrip(16);
    auto skin = Skin("<png name=\"s\" src=\"16\" subwidth=\"24\" wantimgwidth=\"48\"/>");
    Canvas natural(100, 40);
    // The rectangle gives only the position: the 24 x 24 picture covers columns 10 to 33 and rows
    // 5 to 28, and column 34 stays empty although the rectangle goes on to 100.
    skin->DrawNatural(natural.cr(), {10, 5, 100, 40}, 1);
    EXPECT_TRUE(Near(natural.at(10, 5), kGreen));
    EXPECT_TRUE(Near(natural.at(33, 28), kGreen));
    EXPECT_EQ(natural.at(34, 5).a, 0) << "natural size only";

    Canvas stretched(100, 40);
    // A last argument of 1 fills the rectangle whatever the wanted width says; 0, used below,
    // applies the wanted width.
    skin->DrawStretched(stretched.cr(), {0, 0, 100, 40}, 2, 1);
    EXPECT_TRUE(Near(stretched.at(99, 39), kBlue));

    Canvas wanted(100, 40);
    // The factor comes from the width of the whole strip, 48 / 96 = 0.5, not from one state
    // picture. The 24-pixel picture shrinks to 12, so (11, 11) is its last pixel and (13, 13) lies
    // outside.
    skin->DrawStretched(wanted.cr(), {0, 0, 100, 40}, 2, 0);
    EXPECT_TRUE(Near(wanted.at(11, 11), kBlue)) << "half size: 48 wanted of 96";
    EXPECT_EQ(wanted.at(13, 13).a, 0);

    // Without sub-images: left column 1:1, middle band tiled, right column at the right edge.
    auto tiled = Skin("<png name=\"t\" src=\"16\" margin_left=\"24\" margin_right=\"24\" "
                      "middle_tile=\"1\"/>");
    // The caps take columns 0 to 23 and 126 to 149. The 102 columns between them hold the green
    // and blue tile at 24, again at 72, and then a cut piece of 6 columns from 120.
    Canvas band(150, 24);
    tiled->DrawNatural(band.cr(), {0, 0, 150, 24}, 0);
    EXPECT_TRUE(Near(band.at(0, 0), kRed));
    EXPECT_TRUE(Near(band.at(24, 0), kGreen));
    EXPECT_TRUE(Near(band.at(48, 0), kBlue));
    EXPECT_TRUE(Near(band.at(72, 0), kGreen)) << "the 48-pixel middle repeats";
    EXPECT_TRUE(Near(band.at(149, 0), kYellow));
}

TEST_F(SkinTest, TiledMirroredAndCallerMargins) {
    MakeStateStrip(16);
    CBkPngSkin skin;
    skin.SetAttribute("src", "16");
    skin.SetAttribute("subwidth", "24");

    // Tiling repeats the whole 96 x 24 strip and ignores the subwidth. Two tiles fit across 250
    // and two down 60, so the paint ends at column 191 and row 47.
    Canvas tiles(250, 60);
    skin.DrawTiled(tiles.cr(), {0, 0, 250, 60});
    EXPECT_TRUE(Near(tiles.at(96, 24), kRed)) << "second tile of the second row";
    EXPECT_TRUE(Near(tiles.at(191, 47), kYellow));
    EXPECT_EQ(tiles.at(200, 10).a, 0) << "no partial tile";
    EXPECT_EQ(tiles.at(10, 50).a, 0);

    Canvas mirrored(96, 24);
    CBkPngSkin whole;
    whole.SetAttribute("src", "16");
    // The mirroring here comes from the call itself; this skin has no flip attribute.
    whole.DrawMirrored(mirrored.cr(), {0, 0, 96, 24}, 0);
    EXPECT_TRUE(Near(mirrored.at(0, 0), kYellow));
    EXPECT_TRUE(Near(mirrored.at(95, 0), kRed));

    Canvas framed(100, 24);
    // The skin has no margins of its own, so the cut comes from the caller: 24 columns at each
    // side are kept, and the 48 between them stretch to 100 - 48 = 52.
    whole.DrawWithMargins(framed.cr(), {0, 0, 100, 24}, 0, {24, 24, 0, 0}, 255);
    EXPECT_TRUE(Near(framed.at(23, 5), kRed)) << "left cap kept";
    EXPECT_TRUE(Near(framed.at(76, 5), kYellow)) << "right cap kept";
}

// A view far larger than the screen is painted through a small window onto it: only the tiles
// under the window are drawn, and they line up as if all the others had been drawn too.
TEST_F(SkinTest, TilesOfAHugeRectangleSeenThroughASmallSurface) {
    // 4 x 2: one column each of red, green, blue, yellow.
    Canvas small(4, 2);
    const Colour colours[] = {kRed, kGreen, kBlue, kYellow};
    for (int i = 0; i < 4; ++i)
        small.FillRect(i, 0, 1, 2, colours[i]);
    painttest::SavePng(small, dir / "res" / "17.png");
    CBkPngSkin whole;
    whole.SetAttribute("src", "17");
    // A red cap, a green-blue middle repeated, a yellow cap.
    auto band = Skin("<png name=\"t\" src=\"17\" margin_left=\"1\" margin_right=\"1\" "
                     "middle_tile=\"1\"/>");
    // About 250 million tiles fit across and 500 million down, so a loop over every tile would not
    // end in useful time; the tiles have to be worked out from the visible area.
    const Rect huge{0, 0, 999999999, 999999999};
    // Marks a probe where nothing may be painted; such a probe looks at alpha alone.
    constexpr Colour kNothing = 0;
    struct Probe {
        int x, y;
        Colour colour;
    };
    struct Case {
        const char* name;
        bool natural; // DrawNatural of the band, else DrawTiled of the whole picture
        Point seenFrom;
        std::vector<Probe> probes;
    };
    // Mid-way, canvas column 0 is 400000001, and 400000001 % 4 = 1 is the green column. At the far
    // edge whole tiles end at 999999996, so column 95 is painted and 96 is not. The repeated
    // middle starts after the red cap, so 400000000 - 1 is odd and gives blue. Unlike DrawTiled it
    // is cut, not left out, at its end: 999999997 is a lone green column before the yellow cap at
    // 999999998.
    const Case cases[] = {
        {"tiles mid-way",
         false,
         {400000001, 300000001},
         {{0, 0, kGreen}, {1, 59, kBlue}, {2, 30, kYellow}, {3, 0, kRed}, {149, 59, kBlue}}},
        {"no partial tile at the far edges",
         false,
         {999999900, 999999950},
         {{95, 0, kYellow}, {96, 0, kNothing}, {0, 47, kRed}, {0, 48, kNothing}}},
        {"middle tiles mid-way",
         true,
         {400000000, 0},
         {{0, 0, kBlue}, {1, 1, kGreen}, {0, 2, kNothing}}},
        {"middle tiles and the right cap",
         true,
         {999999850, 0},
         {{146, 0, kBlue}, {147, 0, kGreen}, {148, 0, kYellow}, {149, 0, kNothing}}},
    };
    for (const Case& c : cases) {
        Canvas canvas(150, 60);
        // Moves the point seenFrom to canvas pixel (0, 0), so the probes are canvas positions
        // while the draws still receive the full rectangle.
        cairo_translate(canvas.cr(), -c.seenFrom.x, -c.seenFrom.y);
        if (c.natural)
            band->DrawNatural(canvas.cr(), huge, 0);
        else
            whole.DrawTiled(canvas.cr(), huge);
        for (const Probe& p : c.probes) {
            if (p.colour == kNothing)
                EXPECT_EQ(canvas.at(p.x, p.y).a, 0) << c.name << " at " << p.x << "," << p.y;
            else
                EXPECT_TRUE(Near(canvas.at(p.x, p.y), p.colour))
                    << c.name << " at " << p.x << "," << p.y;
        }
    }
}

TEST_F(SkinTest, OtherKindsByTheirRules) {
    Canvas canvas(100, 20);
    auto gradient = Skin("<gradation name=\"g\" from=\"FF0000\" to=\"0000FF\"/>");
    gradient->DrawScaled(canvas.cr(), {0, 0, 100, 20}, 0, false, 255);
    // The first and last columns may already be a small step into the blend, so the ends are
    // tested by a bound and not for the pure colour.
    EXPECT_GT(canvas.at(0, 10).r, 240);
    EXPECT_GT(canvas.at(99, 10).b, 240);

    // The size limits the blend to the first 10 of the 100 rows. One row is then a larger step,
    // which is why red at the top is only required to exceed 200.
    auto vertical = Skin("<gradation name=\"v\" from=\"FF0000\" to=\"0000FF\" direction=\"vert\" "
                         "size=\"10\"/>");
    Canvas column(20, 100);
    vertical->DrawScaled(column.cr(), {0, 0, 20, 100}, 0, false, 255);
    EXPECT_GT(column.at(10, 0).r, 200);
    EXPECT_TRUE(Near(column.at(10, 50), kBlue)) << "below the band: the end colour";

    auto rejected = CreateSkin("gradation");
    // A negative result reports that the value was refused.
    EXPECT_LT(rejected->SetAttribute("direction", "diagonal"), 0);

    // The upper and lower colours of each state are equal, so its gradient is flat and one sample
    // in the middle identifies the state.
    auto button = Skin("<button name=\"b\" bg=\"000000\" border=\"FFFFFF\" useborder=\"1\" "
                       "bgup=\"FF0000\" bgdown=\"FF0000\" bguphover=\"00FF00\" "
                       "bgdownhover=\"00FF00\" bguppush=\"0000FF\" bgdownpush=\"0000FF\"/>");
    struct Case {
        int state;
        Colour inside;
    };
    // State 3 has no gradient colours among these attributes, so the inside shows the black
    // background; the border is the same in all four states.
    for (const Case c : {Case{0, kRed}, Case{1, kGreen}, Case{2, kBlue}, Case{3, kBlack}}) {
        Canvas b(40, 20);
        button->DrawScaled(b.cr(), {0, 0, 40, 20}, c.state, false, 255);
        EXPECT_TRUE(Near(b.at(20, 10), c.inside)) << c.state;
        EXPECT_TRUE(Near(b.at(0, 0), kWhite)) << "border";
        EXPECT_TRUE(Near(b.at(1, 1), kBlack)) << "background between border and gradient";
    }
}

TEST_F(SkinTest, BitmapKinds) {
    // A 3 x 3 frame bitmap: distinct corners, grey edges, and a magenta colour key inside.
    Canvas bitmap(30, 30);
    bitmap.Fill(kGrey);
    bitmap.FillRect(0, 0, 10, 10, kRed);
    bitmap.FillRect(20, 20, 10, 10, kYellow);
    bitmap.FillRect(10, 10, 10, 10, MakeColour(255, 0, 255));
    painttest::SavePng(bitmap, dir / "res" / "31.png");

    auto masked = Skin("<imglst name=\"m\" src=\"31\" mode=\"mask\" maskcolor=\"FF00FF\"/>");
    Canvas m(30, 30);
    masked->DrawScaled(m.cr(), {0, 0, 30, 30}, 0, false, 255);
    EXPECT_EQ(m.at(15, 15).a, 0) << "the key colour is transparent";
    EXPECT_TRUE(Near(m.at(0, 0), kRed));
    EXPECT_LT(CreateSkin("imglst")->SetAttribute("mode", "blend"), 0);

    // The fill colour takes the place of the bitmap's own centre: the middle comes out blue, not
    // the magenta of the picture.
    auto frame = Skin("<imgframe name=\"f\" src=\"31\" left=\"10\" top=\"10\" crbg=\"0000FF\"/>");
    Canvas f(100, 60);
    frame->DrawScaled(f.cr(), {0, 0, 100, 60}, 0, false, 255);
    EXPECT_TRUE(Near(f.at(0, 0), kRed));
    EXPECT_TRUE(Near(f.at(99, 59), kYellow));
    EXPECT_TRUE(Near(f.at(50, 30), kBlue)) << "the inside is filled";
    EXPECT_TRUE(Near(f.at(50, 0), kGrey));

    // The centre part leaves out the left column but keeps the top edge between the corners, so
    // (0, 30) is empty while (50, 0) is grey.
    auto part = Skin("<imgframe name=\"p\" src=\"31\" left=\"10\" top=\"10\" part=\"center\"/>");
    Canvas p(100, 60);
    part->DrawScaled(p.cr(), {0, 0, 100, 60}, 0, false, 255);
    EXPECT_EQ(p.at(0, 30).a, 0) << "no left edge in the centre part";
    EXPECT_TRUE(Near(p.at(50, 0), kGrey));
    EXPECT_LT(CreateSkin("imgframe")->SetAttribute("part", "diagonal"), 0);

    auto horz = Skin("<imghorzex name=\"h\" src=\"31\" left=\"10\"/>");
    // The canvas has the bitmap's own height of 30, so the width is the only side that has to
    // stretch.
    Canvas h(200, 30);
    horz->DrawScaled(h.cr(), {0, 0, 200, 30}, 0, false, 255);
    EXPECT_TRUE(Near(h.at(0, 0), kRed));
    EXPECT_TRUE(Near(h.at(199, 29), kYellow));
}

TEST_F(SkinTest, PoolKeepsTheFirstDefinitionUnlessReplacing) {
    // A pool of its own keeps these definitions out of the shared one, which other tests read.
    BkSkinPool pool;
    EXPECT_TRUE(pool.AddSkins("<skins><png name=\"a\" src=\"1\"/><png name=\"a\" src=\"2\"/>"
                              "<gradation name=\"g\"/><png src=\"3\"/><nokind name=\"x\"/>"
                              "<skinpng name=\"sp\"/><jpg name=\"j\"/><imglst name=\"i\"/>"
                              "<imgframe name=\"if\"/><imghorzex name=\"ih\"/>"
                              "<button name=\"b\"/><skinjpg name=\"sj\"/></skins>",
                              false));
    // Twelve elements go in; the second "a", the nameless png and the unknown kind drop out,
    // leaving nine. The call still returns true, so skipped entries do not fail the table.
    EXPECT_EQ(pool.Size(), 9u) << "nameless and unknown kinds are skipped";
    EXPECT_EQ(pool.FindSkin("x"), nullptr);
    EXPECT_EQ(pool.FindSkin("A"), nullptr) << "names are case-sensitive";
    EXPECT_STREQ(pool.FindSkin("g")->GetClassName(), "gradation");
    EXPECT_STREQ(pool.FindSkin("sj")->GetClassName(), "skinjpg");

    // Comparing the address shows that a repeated name leaves the existing object in place. The
    // pointer is not used after the replacing call, which may have destroyed that object.
    const CBkSkinBase* first = pool.FindSkin("a");
    EXPECT_TRUE(pool.AddSkins("<skins><gradation name=\"a\"/></skins>", false));
    EXPECT_EQ(pool.FindSkin("a"), first);
    EXPECT_TRUE(pool.AddSkins("<skins><gradation name=\"a\"/></skins>", true));
    EXPECT_STREQ(pool.FindSkin("a")->GetClassName(), "gradation");
    // A document whose root is not a skins table is refused as a whole.
    EXPECT_FALSE(pool.AddSkins("<style/>", false));
}

TEST_F(SkinTest, JpgKindTakesOnlyItsAttributes) {
    auto jpg = CreateSkin("jpg");
    // A positive result means that this kind knows the attribute, a negative one that it does not.
    // The set differs by kind: jpg takes a left margin but no top margin, and skinpng refuses the
    // wantimgwidth that the png kind uses above.
    EXPECT_GT(jpg->SetAttribute("margin_left", "3"), 0);
    EXPECT_LT(jpg->SetAttribute("margin_top", "3"), 0);
    EXPECT_LT(jpg->SetAttribute("flip", "1"), 0);
    auto normal = CreateSkin("skinpng");
    EXPECT_GT(normal->SetAttribute("file", "data/skin/a.png"), 0);
    EXPECT_GT(normal->SetAttribute("alpha", "100"), 0);
    EXPECT_LT(normal->SetAttribute("wantimgwidth", "3"), 0);
}

} // namespace
