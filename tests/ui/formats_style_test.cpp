/*
 * Checks the text formats that styles are written in and how a style becomes what is drawn.
 * Colour, hexadecimal and font codes are parsed first, then style attributes and whole style
 * documents, and at the end a class, a view's own attributes and its state bits are combined into
 * a colour, font, alpha, skin index or rectangle. Bad input is expected to give a fallback value
 * or a false return. Most objects are local to a test; the font test also replaces the shared DPI
 * manager and has to restore it.
 */
#include "ui/dpi/dpi_manager.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/style.h"
#include "ui/paint/value_formats.h"
#include "ui/paint/view_look.h"

#include <gtest/gtest.h>

namespace {

using namespace ui;

TEST(ValueFormatsTest, ColourTable) {
    struct Case {
        const char* text;
        Colour expected;
    };
    // Text is read as red, green, blue, but the value keeps red in the lowest byte, so "123456"
    // becomes 0x563412. Each pair stands alone: a bad or incomplete pair reads 0 and the others
    // survive, so "FFGG00" keeps its red and "F0F" keeps just F0. Digits past the sixth are
    // ignored.
    const Case cases[] = {
        {"000000", 0},        {"FF0000", 0x0000FF},   {"00FF00", 0x00FF00},
        {"0000ff", 0xFF0000}, {"123456", 0x563412},   {"GG0000", 0},
        {"FFGG00", 0x0000FF}, {"FF", 0x0000FF},       {"", 0},
        {"none", 0},          {"FFFFFFFF", 0xFFFFFF}, {"F0F", 0x0000F0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseColour(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(ColourRed(0x563412), 0x12);
    EXPECT_EQ(ColourBlue(0x563412), 0x56);
}

TEST(ValueFormatsTest, HexTable) {
    struct Case {
        const char* text;
        std::uint32_t expected;
    };
    // Unlike colours, a single wrong character makes the whole value 0, and that includes a 0x
    // prefix or a leading blank. Values may be wider than 16 bits, as "10024" shows.
    const Case cases[] = {{"24", 0x24}, {"25", 0x25}, {"8025", 0x8025}, {"aBc", 0xABC},    {"", 0},
                          {"2g", 0},    {"0x24", 0},  {" 24", 0},       {"10024", 0x10024}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseHex(c.text), c.expected) << '"' << c.text << '"';
}

TEST(FontCodeTest, SizeAndStyleTable) {
    struct Case {
        const char* code;
        int pixels;
        bool bold, italic, underline;
    };
    // The high byte is a signed change to a base of 12 pixels: 02 gives 14, FF is -1 and gives 11,
    // and 16 is 22 in decimal and gives 34. In the low byte 1 is italic, 2 underline and 4 bold,
    // so 07 sets all three.
    const Case cases[] = {
        {"0000", 12, false, false, false}, {"0200", 14, false, false, false},
        {"FF00", 11, false, false, false}, {"FE00", 10, false, false, false},
        {"1604", 34, true, false, false},  {"1804", 36, true, false, false},
        {"FF04", 11, true, false, false},  {"0002", 12, false, false, true},
        {"0001", 12, false, true, false},  {"0007", 12, true, true, true},
        {"zz", 12, false, false, false}, // not hexadecimal: the base font
    };
    BkFontPool pool("WenQuanYi Micro Hei");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A code that does not parse becomes 0, which is also the valid code of the plain 12 pixel
        // font, so a typing error shows up as ordinary text.
        const BkFont& font = pool.FontFor(static_cast<std::uint16_t>(ParseHex(c.code)));
        EXPECT_EQ(font.pixelHeight, c.pixels);
        EXPECT_EQ(font.bold, c.bold);
        EXPECT_EQ(font.italic, c.italic);
        EXPECT_EQ(font.underline, c.underline);
        EXPECT_NE(font.description, nullptr);
    }
    // Compares addresses, not contents: asking twice must return the same object.
    EXPECT_EQ(&pool.FontFor(0x0200), &pool.FontFor(0x0200)) << "created once";

    DpiCoreSettings on;
    on.scalingSwitch = 1;
    on.supportProcess = L"app";
    // FontFor reads the factor from the shared manager, so the test has to replace that one; a
    // local manager would have no effect on the pool.
    BkDpiManager::Instance() = BkDpiManager(on, L"app", {true, true, 144});
    // The 14 pixel font for this code was already created above. Scaled and unscaled fonts must be
    // kept apart in the pool, or this call would return the old one.
    EXPECT_EQ(pool.FontFor(0x0200, true).pixelHeight, 21) << "14 px at factor 1.5";
    EXPECT_EQ(pool.FontFor(0x0200, false).pixelHeight, 14);
    // Without this the factor of 1.5 would stay in force for the tests that follow.
    BkDpiManager::Instance() = BkDpiManager();
}

TEST(FontCodeTest, FaceChoiceTable) {
    using Names = std::vector<std::string>;
    struct Case {
        Names installed;
        const char* face;
        bool yahei;
    };
    // The choice goes by preference and not by the order of installation: YaHei, under its English
    // or Chinese name, comes before SimSun, and SimSun before WenQuanYi. A font such as DejaVu
    // Sans is not taken even when it is the only one; the generic "Sans" is returned instead.
    const Case cases[] = {
        {{"DejaVu Sans", "Microsoft YaHei", "SimSun"}, "Microsoft YaHei", true},
        {{"微软雅黑"}, "微软雅黑", true},
        {{"SimSun", "WenQuanYi Micro Hei"}, "SimSun", false},
        {{"DejaVu Sans", "WenQuanYi Micro Hei"}, "WenQuanYi Micro Hei", false},
        {{"Noto Sans CJK SC"}, "Noto Sans CJK SC", false},
        {{"DejaVu Sans"}, "Sans", false},
        {{}, "Sans", false},
    };
    for (const auto& c : cases) {
        const std::string face = ChooseFontFace(c.installed);
        EXPECT_EQ(face, c.face);
        EXPECT_EQ(BkFontPool(face).IsYaHei(), c.yahei);
    }
    // This machine has the CJK face the program falls back to.
    EXPECT_EQ(BkFontPool::Instance().GetFace(), ChooseFontFace(InstalledFontFamilies()));
    // Depends on the machine: it fails where none of the preferred faces is installed.
    EXPECT_NE(BkFontPool::Instance().GetFace(), "Sans");
}

TEST(BkStyleTest, DefaultsOfAClassWithoutAttributes) {
    const BkStyle s;
    EXPECT_EQ(s.crdisabled, 0xCCCCCC);
    EXPECT_EQ(s.textMode, 0x28u);
    EXPECT_EQ(s.lineSpacing, 20);
    EXPECT_EQ(s.crshadow, 0x010101);
    EXPECT_EQ(s.alphaBg, 255);
    EXPECT_EQ(s.alphaText, 254);
    EXPECT_EQ(s.cursor, Cursor::Arrow);
    // Unset is a state of its own and differs from black, which is a valid colour with the value
    // 0. Resolving a look relies on this to know when to fall back.
    EXPECT_FALSE(IsColourSet(s.crtext));
    EXPECT_FALSE(IsColourSet(s.crbg));
}

TEST(BkStyleTest, AttributeTable) {
    BkStyle s;
    struct Case {
        const char* name;
        const char* value;
        bool taken;
    };
    // The rows build on one another in a single style, so their order matters: x-margin has to
    // come after margin, and the rejected cursor after the good one.
    const Case cases[] = {
        {"crtext", "FF0000", true},  {"crhover", "00FF00", true}, {"textmode", "10025", true},
        {"textmodeex", "21", true},  {"font", "0204", true},      {"hoverfont", "0200", true},
        {"margin", "7", true},       {"x-margin", "3", true},     {"alphatxt", "128", true},
        {"cursor", "hand", true},    {"cursor", "wait", false},   {"crbghover", "123456", true},
        {"skin", "button_bg", true}, {"unknown", "1", false},     {"gdiplus", "1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.SetAttribute(c.name, c.value), c.taken) << c.name << "=" << c.value;
    EXPECT_EQ(s.crtext, 0x0000FF);
    // Text modes are hexadecimal: "10025" is 0x10025, and without bit 0x10000 it leaves 0x25.
    // Alpha is decimal, so "128" stays 128.
    EXPECT_EQ(s.textMode, 0x25u) << "the modify-string bit is dropped";
    EXPECT_EQ(s.textModeEx, 0x21u);
    EXPECT_EQ(s.font, 0x0204);
    EXPECT_EQ(s.xMargin, 3) << "a later x-margin overrides margin";
    // A plain margin sets both directions; the later x-margin replaced just the horizontal 7.
    EXPECT_EQ(s.yMargin, 7);
    EXPECT_EQ(s.alphaText, 128);
    EXPECT_EQ(s.cursor, Cursor::Hand) << "a rejected cursor keeps the last good one";
    EXPECT_EQ(s.skin, "button_bg");
}

TEST(BkStylePoolTest, FirstDefinitionWinsAndUnknownNamesGetTheDefault) {
    BkStylePool pool;
    pool.Reset();
    EXPECT_TRUE(pool.AddDocument("<style><class name=\"t\" crtext=\"FF0000\"/>"
                                 "<class name=\"t\" crtext=\"00FF00\"/><class crtext=\"0000FF\"/>"
                                 "</style>"));
    // A second document adds to the pool. Its "t" is ignored, as the name is taken, while the new
    // "u" is accepted.
    EXPECT_TRUE(pool.AddDocument("<style><class name=\"t\" crtext=\"0000FF\"/>"
                                 "<class name=\"u\" font=\"0200\"/></style>"));
    // Well-formed XML with another root element is refused just like broken XML, and neither
    // disturbs the styles already loaded.
    EXPECT_FALSE(pool.AddDocument("<skins/>"));
    EXPECT_FALSE(pool.AddDocument("<style><class"));
    EXPECT_EQ(pool.FindStyle("t").crtext, 0x0000FF);
    EXPECT_EQ(pool.FindStyle("u").font, 0x0200);
    // A lookup never fails: an unknown name and the empty name both return the one shared default,
    // so callers need no check but cannot tell a misspelt class from none.
    EXPECT_EQ(&pool.FindStyle("missing"), &pool.FindStyle(""));
    EXPECT_FALSE(IsColourSet(pool.FindStyle("").crtext)) << "a nameless class is not the default";
}

TEST(ViewLookTest, TextColourAndFontByStateTable) {
    BkStyle style;
    style.crtext = 0x111111;
    style.crhover = 0x222222;
    style.crpush = 0x333333;
    style.font = 0x0100;
    style.hoverFont = 0x0200;
    style.pushFont = 0x0300;
    // Has no hover or push values, which tests the fallback to the normal colour.
    BkStyle plain;
    plain.crtext = 0x111111;

    using namespace view_state;
    struct Case {
        const char* name;
        const BkStyle* style;
        ViewLookAttributes view;
        std::uint32_t state;
        Colour text;
        std::uint16_t font;
    };
    // Disabled beats pressed, and pressed beats hover. A disabled text uses the normal font even
    // under the mouse, and its grey is the class default, since the style never sets it. The
    // view's own colour and font replace just the normal ones: on hover the class's 0x222222 and
    // 0x0200 return.
    const Case cases[] = {
        {"normal", &style, {}, 0, 0x111111, 0x0100},
        {"hover", &style, {}, kHover, 0x222222, 0x0200},
        {"pressed", &style, {}, kPressed, 0x333333, 0x0300},
        {"pressed and hovered: push wins", &style, {}, kPressed | kHover, 0x333333, 0x0300},
        {"disabled", &style, {}, kDisabled | kHover, 0xCCCCCC, 0x0100},
        {"view colour and font", &style, {0x444444, kColourUnset, 0x0500, -1}, 0, 0x444444, 0x0500},
        {"hover overrides the view's colour",
         &style,
         {0x444444, kColourUnset, 0x0500, -1},
         kHover,
         0x222222,
         0x0200},
        {"class without state colours keeps its colour",
         &plain,
         {},
         kHover | kPressed,
         0x111111,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TextLook look = ResolveTextLook(*c.style, c.view, c.state);
        EXPECT_EQ(look.text, c.text);
        EXPECT_EQ(look.font, c.font);
    }
}

TEST(ViewLookTest, BackgroundAlphaAndTextRect) {
    BkStyle style;
    style.crbg = 0x010203;
    style.crbghover = 0x0A0B0C;
    ViewLookAttributes view;
    EXPECT_EQ(ResolveBackgroundColour(style, view, 0), 0x010203);
    EXPECT_EQ(ResolveBackgroundColour(style, view, view_state::kHover), 0x0A0B0C);
    view.crbg = 0x556677;
    // With no state set, the view's own background goes before the class's.
    EXPECT_EQ(ResolveBackgroundColour(style, view, 0), 0x556677);
    EXPECT_FALSE(IsColourSet(ResolveBackgroundColour(BkStyle{}, {}, view_state::kHover)));

    style.alphaText = 255;
    // The view asks for an alpha of 100, which is ignored as long as the class does not switch
    // gdiplus on.
    EXPECT_EQ(ResolveTextAlpha(style, {kColourUnset, kColourUnset, 0, 100}), 255)
        << "text without gdiplus is opaque";
    style.gdiplus = 1;
    EXPECT_EQ(ResolveTextAlpha(style, {}), 254) << "255 is drawn as 254";
    EXPECT_EQ(ResolveTextAlpha(style, {kColourUnset, kColourUnset, 0, 100}), 100);
    BkStyle smooth;
    smooth.gdiplus = 1;
    EXPECT_EQ(ResolveTextAlpha(smooth, {}), 254);

    style.xMargin = 4;
    style.yMargin = 2;
    // Margins come off both sides: x runs from 10 + 4 to 110 - 4 and y from 10 + 2 to 40 - 2.
    EXPECT_EQ(TextRect({10, 10, 110, 40}, style), (Rect{14, 12, 106, 38}));
}

TEST(ViewLookTest, SkinStateTable) {
    using namespace view_state;
    struct Case {
        std::uint32_t bits;
        int index, checkable, raw, corrected;
    };
    // The raw state of hover plus press is 1 + 2 = 3, the same number as the disabled image, so
    // the corrected form must give 2. For checkable skins, checked shares index 2 with pressed,
    // and disabled falls back to 0.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {kHover, 1, 1, 1, 1},
        {kPressed, 2, 2, 2, 2},
        {kHover | kPressed, 2, 2, 3, 2},
        {kDisabled, 3, 0, 0x10, 3},
        {kChecked, 0, 2, 4, 0},
        {kChecked | kHover, 1, 2, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(SkinStateIndex(c.bits), c.index);
        EXPECT_EQ(CheckableSkinStateIndex(c.bits), c.checkable);
        EXPECT_EQ(BackgroundSkinState(c.bits, false), c.raw);
        EXPECT_EQ(BackgroundSkinState(c.bits, true), c.corrected);
    }
}

TEST(ViewLookTest, YaHeiCorrectionTable) {
    using namespace text_flags;
    struct Case {
        const char* name;
        Rect in;
        std::uint32_t flags;
        int d;
        bool autoFix;
        Rect out;
    };
    // The shift depends on d and on the alignment. With d = 2, top aligned text moves up by 9 (100
    // to 91) and bottom aligned text by 6 (100 to 94). The fix changes only the bottom edge, and
    // only for a short rectangle: 99 becomes 117 while the top stays at 94. Even d = 0 moves
    // bottom text up by 2, so the top may become negative.
    const Case cases[] = {
        {"vertically centred: unchanged",
         {0, 100, 50, 130},
         kVCenter | kSingleLine,
         2,
         true,
         {0, 100, 50, 130}},
        {"top aligned: up by 3d+3", {0, 100, 50, 130}, kSingleLine, 2, true, {0, 91, 50, 121}},
        {"bottom, tall enough: up by 2d+2",
         {0, 100, 50, 160},
         kBottom | kSingleLine,
         2,
         true,
         {0, 94, 50, 154}},
        {"bottom, short: grown then bounded",
         {0, 100, 50, 105},
         kBottom | kSingleLine,
         2,
         true,
         {0, 94, 50, 117}},
        {"bottom, short, no fix",
         {0, 100, 50, 105},
         kBottom | kSingleLine,
         2,
         false,
         {0, 94, 50, 99}},
        {"base font, bottom", {0, 0, 10, 30}, kBottom, 0, true, {0, -2, 10, 28}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CorrectTextRectForYaHei(c.in, c.flags, c.d, c.autoFix), c.out);
    }
}

} // namespace
