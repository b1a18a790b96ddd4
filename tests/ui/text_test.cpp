/*
 * Draws text into in-memory cairo canvases and judges the result by its pixels, and checks the
 * sizes and bounds reported without drawing. Fonts come from the shared BkFontPool, and glyph
 * shapes depend on the fonts found, so positions are compared with a few pixels of tolerance
 * instead of exact images. Canvases are often larger than the target rectangle, so ink that
 * escapes it still lands on the surface and is noticed.
 */
#include "ui/paint/font_pool.h"
#include "ui/paint/style.h"
#include "ui/paint/text.h"

#include "paint_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace ui;
using namespace ui::text_flags;
using painttest::Canvas;

// Mixes CJK and Latin characters, so one string exercises both scripts.
const std::wstring kChinese = L"一键部署DeepSeek模型";

// Bounding box of the pixels with some ink.
Rect InkBox(const Canvas& canvas) {
    const int w = cairo_image_surface_get_width(canvas.surface());
    const int h = cairo_image_surface_get_height(canvas.surface());
    // The box starts inverted, so the first inked pixel sets all four sides. A canvas without ink
    // returns {w, h, 0, 0}, whose width and height are negative, so callers check for ink first
    // where that matters.
    Rect box{w, h, 0, 0};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (canvas.at(x, y).a > 40) {
                // Right and bottom are exclusive: a single pixel at (5, 3) gives {5, 3, 6, 4}.
                // Pixels with alpha 40 or less are faint antialiasing and do not widen the box.
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
    return box;
}

// Rendered pictures can be looked at by setting PELORIN_UI_DUMP to a folder.
void Dump(const Canvas& canvas, const std::string& name) {
    // getenv returns null when the variable is unset, so ordinary runs write no pictures.
    if (const char* folder = std::getenv("PELORIN_UI_DUMP"))
        canvas.WritePng(std::string(folder) + "/" + name + ".png");
}

class TextTest : public ::testing::Test {
protected:
    BkFontPool& fonts = BkFontPool::Instance();
};

TEST_F(TextTest, AlignmentKeepsTextInsideItsRectangle) {
    // Leaves 20 pixels at the sides and 10 above and below inside the 340 x 60 canvas, where
    // misplaced ink would show up.
    const Rect rect{20, 10, 320, 50};
    struct Case {
        const char* name;
        std::uint32_t flags;
    };
    const Case cases[] = {{"left top", kSingleLine},
                          {"centre", kSingleLine | kVCenter | kCenter},
                          {"right bottom", kSingleLine | kBottom | kRight}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(340, 60);
        DrawTextInRect(canvas.cr(), kChinese, rect, c.flags, fonts.FontFor(0x0200),
                       {MakeColour(0x33, 0x33, 0x33)});
        Dump(canvas, std::string("text_") + c.name);
        // Stops the test on a blank canvas, whose inverted ink box would make the position checks
        // below meaningless.
        ASSERT_GT(canvas.InkCount(40), 50) << "text was drawn";
        EXPECT_TRUE(canvas.InkInside(rect.left, rect.top, rect.right, rect.bottom));
        const Rect ink = InkBox(canvas);
        // The expected centre is (170, 30). Ink rarely fills its line box evenly, because of side
        // bearings and the space for ascenders and descenders, hence the tolerance of 3 and 4
        // pixels.
        if (c.flags & kCenter) {
            EXPECT_NEAR((ink.left + ink.right) / 2, (rect.left + rect.right) / 2, 3);
            EXPECT_NEAR((ink.top + ink.bottom) / 2, (rect.top + rect.bottom) / 2, 4);
        } else if (c.flags & kRight) {
            // InkInside has already checked the outer limits, so each side needs just an inner
            // one: here ink must reach x = 317 and y = 44.
            EXPECT_GE(ink.right, rect.right - 3);
            EXPECT_GE(ink.bottom, rect.bottom - 6);
        } else {
            EXPECT_LE(ink.left, rect.left + 3);
            EXPECT_LE(ink.top, rect.top + 6);
        }
    }
}

TEST_F(TextTest, TextAlphaAndColourAreApplied) {
    Canvas opaque(200, 30);
    DrawTextInRect(opaque.cr(), kChinese, {0, 0, 200, 30}, kSingleLine, fonts.FontFor(0x0204),
                   {MakeColour(255, 0, 0), 255});
    EXPECT_EQ(opaque.MaxAlpha(), 255);
    Canvas half(200, 30);
    DrawTextInRect(half.cr(), kChinese, {0, 0, 200, 30}, kSingleLine, fonts.FontFor(0x0204),
                   {MakeColour(255, 0, 0), 128});
    // The peak alpha should be about 128. The upper limit of 129 leaves one step for rounding, and
    // the lower one allows for strokes that never cover a whole pixel.
    EXPECT_GT(half.MaxAlpha(), 100);
    EXPECT_LE(half.MaxAlpha(), 129);
    const Rect ink = InkBox(opaque);
    bool red = false;
    // Edge pixels are antialiased, so one nearly pure red pixel is enough, and both loops stop
    // once it is found.
    for (int x = ink.left; x < ink.right && !red; ++x)
        for (int y = ink.top; y < ink.bottom && !red; ++y)
            red = painttest::Near(opaque.at(x, y), MakeColour(255, 0, 0), 10);
    EXPECT_TRUE(red);
    Canvas none(200, 30);
    // Colour 0 with alpha 0 must leave the canvas untouched.
    DrawTextInRect(none.cr(), kChinese, {0, 0, 200, 30}, kSingleLine, fonts.FontFor(0), {0, 0});
    EXPECT_EQ(none.InkCount(), 0);
}

TEST_F(TextTest, ShadowIsDrawnUnderTheTextOffsetByTwo) {
    Canvas canvas(120, 30);
    // White text over a blue shadow: a nearly blue pixel can come only from the part of the shadow
    // that the text leaves uncovered.
    DrawTextInRect(canvas.cr(), L"阴影", {0, 0, 120, 30}, kSingleLine, fonts.FontFor(0x0604),
                   {MakeColour(255, 255, 255), 255, MakeColour(0, 0, 255)});
    int blue = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 120; ++x)
            blue += painttest::Near(canvas.at(x, y), MakeColour(0, 0, 255), 20);
    EXPECT_GT(blue, 10);
}

TEST_F(TextTest, EllipsisKindsFitTheRectangle) {
    const std::wstring path = L"/home/user/VoroDSAi/models/blobs/sha256-深度求索模型文件.bin";
    const BkFont& font = fonts.FontFor(0);
    const Rect rect{0, 0, 150, 20};
    // Precondition of the test: unrestricted, the path is wider than the 150-pixel rectangle, so
    // each ellipsis kind really has to shorten it.
    EXPECT_GT(MeasureText(path, kSingleLine, font, 10000).width, rect.Width());
    for (const std::uint32_t ellipsis : {kEndEllipsis, kWordEllipsis, kPathEllipsis}) {
        SCOPED_TRACE(ellipsis);
        const Rect bounds = TextBounds(path, rect, kSingleLine | ellipsis, font);
        EXPECT_LE(bounds.Width(), rect.Width());
        // Guards against a result that fits merely because nearly all of the text was dropped.
        EXPECT_GT(bounds.Width(), rect.Width() / 2);
        Canvas canvas(200, 20);
        DrawTextInRect(canvas.cr(), path, rect, kSingleLine | ellipsis, font, {});
        Dump(canvas, "ellipsis_" + std::to_string(ellipsis));
        EXPECT_TRUE(canvas.InkInside(0, 0, 150, 20));
    }
    // Without an ellipsis the text runs on and is cut at the rectangle.
    Canvas cut(300, 20);
    // Ink must come close to the right edge at 150 without crossing it, although the canvas goes
    // on to 300.
    DrawTextInRect(cut.cr(), path, rect, kSingleLine, font, {});
    EXPECT_TRUE(cut.InkInside(0, 0, 150, 20));
    EXPECT_GT(InkBox(cut).right, 140);
}

TEST_F(TextTest, MeasuringTable) {
    const BkFont& base = fonts.FontFor(0);
    const BkFont& big = fonts.FontFor(0x0C00); // 24 px
    // Empty text has no height either, not the height of one blank line.
    EXPECT_EQ(MeasureText(L"", kSingleLine, base, 100), (Size{0, 0}));
    const Size small = MeasureText(L"部署", kSingleLine, base, 1000);
    const Size large = MeasureText(L"部署", kSingleLine, big, 1000);
    // Two 12-pixel characters advance about 24 pixels; the range of 22 to 28 allows for
    // differences between fonts.
    EXPECT_GE(small.width, 22);
    EXPECT_LE(small.width, 28) << "two 12-pixel CJK characters";
    EXPECT_GE(small.height, 12);
    EXPECT_GT(large.width, small.width * 3 / 2);
    EXPECT_GT(large.height, small.height);
    EXPECT_EQ(MeasureText(L"部署", kSingleLine | kCenter | kVCenter, base, 1000), small)
        << "alignment does not change the size";

    const std::wstring paragraph =
        L"模型正在下载中，请耐心等待，下载完成后即可开始使用本地大模型。";
    // The limit of 100 is ignored for a single line, while word break obeys it. The 31 characters
    // take about 372 pixels, so they need at least four lines; the check asks for three times the
    // height.
    const Size oneLine = MeasureText(paragraph, kSingleLine, base, 100);
    const Size wrapped = MeasureText(paragraph, kWordBreak, base, 100);
    EXPECT_GT(oneLine.width, 100);
    EXPECT_LE(wrapped.width, 100);
    EXPECT_GE(wrapped.height, oneLine.height * 3);
    // Two lines must be two thirds of three: at 16 pixels a line, 32 against 48.
    EXPECT_EQ(MeasureText(L"a\nb", 0, base, 1000).height,
              MeasureText(L"a\nb\nc", 0, base, 1000).height * 2 / 3)
        << "line breaks count without word break";
}

TEST_F(TextTest, WordBreakDrawsSeveralLinesInside) {
    const std::wstring paragraph =
        L"模型正在下载中，请耐心等待，下载完成后即可开始使用本地大模型。";
    Canvas canvas(140, 120);
    const Rect rect{10, 10, 130, 110};
    DrawTextInRect(canvas.cr(), paragraph, rect, kWordBreak | kCenter, fonts.FontFor(0x0200),
                   {MakeColour(0, 0, 0)});
    Dump(canvas, "wordbreak");
    EXPECT_TRUE(canvas.InkInside(rect.left, rect.top, rect.right, rect.bottom));
    EXPECT_GT(InkBox(canvas).Height(), 40) << "several lines";
    // Both calls differ only in the height of the rectangle, 100 against 20, so a smaller result
    // can come only from the height limit.
    const Rect bounds =
        TextBounds(paragraph, rect, kWordBreak | kEndEllipsis, fonts.FontFor(0x0200));
    const Rect limited =
        TextBounds(paragraph, {10, 10, 130, 30}, kWordBreak | kEndEllipsis, fonts.FontFor(0x0200));
    EXPECT_LT(limited.Height(), bounds.Height()) << "an ellipsis limits the lines to the height";
}

TEST_F(TextTest, ExtraFlagsAddAlignment) {
    // The line limit bit leaves no trace in the result, while the alignment bits are translated
    // and the base flags kept.
    EXPECT_EQ(MergeExtraTextFlags(kSingleLine, text_flags_ex::kCenter | text_flags_ex::kLineLimit),
              kSingleLine | kCenter);
    EXPECT_EQ(MergeExtraTextFlags(0, text_flags_ex::kBottom | text_flags_ex::kRight),
              kBottom | kRight);
}

} // namespace
