#include "pictures.h"

#include <cmath>
#include <string>

namespace art {
namespace {

// The palette: white cards on a light grey world, one blue accent.
const Color kAccent = Rgb(0x3D7CF5);
const Color kAccentLight = Rgb(0x5E95FF);
const Color kAccentDark = Rgb(0x2F6BEA);
const Color kInk = Rgb(0x1F2329);
const Color kBody = Rgb(0x4E5969);
const Color kMuted = Rgb(0x86909C);
const Color kFaint = Rgb(0xC9CDD4);
const Color kLine = Rgb(0xE5E6EB);
const Color kFill = Rgb(0xF7F8FA);
const Color kHover = Rgb(0xF2F3F5);
const Color kPressed = Rgb(0xE5E6EB);
const Color kWhite = Rgb(0xFFFFFF);
const Color kDanger = Rgb(0xF53F3F);
const Color kDangerDark = Rgb(0xCB2634);

// Button states as the skins order them.
enum State { kNormal = 0, kHovered = 1, kPushed = 2, kDisabled = 3 };

// A window's card: two soft shadows (a wide ambient one and a tight key one), a white face and a
// hairline edge that keeps the card apart from white desktops.
void WindowCard(Canvas& canvas, Box card, double radius) {
    DrawShadow(canvas, card, radius, 16, 0, 4, Rgb(0x1F2A44, 0.16));
    DrawShadow(canvas, card, radius, 3, 0, 1, Rgb(0x1F2A44, 0.08));
    cairo_t* cr = canvas.cr();
    FillRoundedRect(cr, card, radius, kWhite);
    StrokeRoundedRect(cr, card, radius, Rgb(0x1F2A44, 0.07));
}

// A light blue wash from the top of the card fading out at `fadeTo` (design y).
void TopWash(cairo_t* cr, Box card, double radius, double fadeTo) {
    cairo_save(cr);
    RoundedRect(cr, card.Inset(1, 1), radius - 1);
    cairo_clip(cr);
    cairo_pattern_t* wash = cairo_pattern_create_linear(0, card.y, 0, fadeTo);
    cairo_pattern_add_color_stop_rgba(wash, 0, 0.91, 0.94, 1.0, 1.0);
    cairo_pattern_add_color_stop_rgba(wash, 1, 1, 1, 1, 0);
    cairo_set_source(cr, wash);
    cairo_paint(cr);
    cairo_pattern_destroy(wash);
    cairo_restore(cr);
}

// ---- glyphs (drawn in a 24 x 24 box unless said otherwise) ----

void GearGlyph(cairo_t* cr, Color color) {
    const double cx = 12, cy = 12, outer = 7.4, inner = 5.6;
    const int teeth = 8;
    for (int i = 0; i < teeth; ++i) {
        const double a = i * 2 * M_PI / teeth;
        const double half = M_PI / teeth;
        const double points[4][2] = {{inner, a - half * 0.95},
                                     {outer, a - half * 0.45},
                                     {outer, a + half * 0.45},
                                     {inner, a + half * 0.95}};
        for (const auto& p : points) {
            const double x = cx + p[0] * std::cos(p[1]), y = cy + p[0] * std::sin(p[1]);
            if (i == 0 && &p == &points[0])
                cairo_move_to(cr, x, y);
            else
                cairo_line_to(cr, x, y);
        }
    }
    cairo_close_path(cr);
    StrokeGlyph(cr, color, 1.4);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, 2.3, 0, 2 * M_PI);
    StrokeGlyph(cr, color, 1.4);
}

void MinimizeGlyph(cairo_t* cr, Color color) {
    cairo_move_to(cr, 7.5, 12.5);
    cairo_line_to(cr, 16.5, 12.5);
    StrokeGlyph(cr, color, 1.4);
}

void CloseGlyph(cairo_t* cr, Color color) {
    cairo_move_to(cr, 8, 8);
    cairo_line_to(cr, 16, 16);
    cairo_move_to(cr, 16, 8);
    cairo_line_to(cr, 8, 16);
    StrokeGlyph(cr, color, 1.4);
}

void HeadsetGlyph(cairo_t* cr, Color color) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, 12, 12.5, 6.2, M_PI, 2 * M_PI);
    StrokeGlyph(cr, color, 1.4);
    FillRoundedRect(cr, {4.9, 11.6, 3.2, 5.4}, 1.3, color);
    FillRoundedRect(cr, {15.9, 11.6, 3.2, 5.4}, 1.3, color);
    cairo_move_to(cr, 17.5, 17);
    cairo_curve_to(cr, 17.5, 19, 15.5, 19.6, 13.4, 19.6);
    StrokeGlyph(cr, color, 1.3);
    FillRoundedRect(cr, {11, 18.6, 2.8, 2}, 1, color);
}

// A globe of radius r at (cx, cy): outline, equator, one meridian pair.
void GlobeGlyph(cairo_t* cr, double cx, double cy, double r, Color color, double width) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    StrokeGlyph(cr, color, width);
    cairo_move_to(cr, cx - r, cy);
    cairo_line_to(cr, cx + r, cy);
    StrokeGlyph(cr, color, width);
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, 0.45, 1);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, r, 0, 2 * M_PI);
    cairo_restore(cr);
    StrokeGlyph(cr, color, width);
}

// Digits of the step bar, as strokes in a 24 x 24 circle.
void DigitGlyph(cairo_t* cr, int digit, Color color) {
    if (digit == 1) {
        cairo_move_to(cr, 10.2, 9.1);
        cairo_line_to(cr, 12.6, 7.4);
        cairo_line_to(cr, 12.6, 16.8);
    } else {
        cairo_move_to(cr, 9.4, 9.6);
        cairo_curve_to(cr, 9.5, 6.6, 14.8, 6.6, 14.7, 9.6);
        cairo_curve_to(cr, 14.6, 11.4, 12.6, 12.7, 9.3, 16.8);
        cairo_line_to(cr, 15, 16.8);
    }
    StrokeGlyph(cr, color, 1.8);
}

// ---- the logo ----

// The product mark in a `size` square: a blue tile holding a white speech bubble with a spark.
void LogoMark(cairo_t* cr, double x, double y, double size) {
    const Box tile{x, y, size, size};
    FillRoundedRectGradient(cr, tile, size * 0.24, Rgb(0x5B97FF), Rgb(0x2F63E0));
    // A faint light edge along the top gives the tile some depth.
    cairo_save(cr);
    RoundedRect(cr, tile, size * 0.24);
    cairo_clip(cr);
    cairo_pattern_t* gloss = cairo_pattern_create_linear(0, y, 0, y + size * 0.55);
    cairo_pattern_add_color_stop_rgba(gloss, 0, 1, 1, 1, 0.18);
    cairo_pattern_add_color_stop_rgba(gloss, 1, 1, 1, 1, 0);
    cairo_set_source(cr, gloss);
    cairo_paint(cr);
    cairo_pattern_destroy(gloss);
    cairo_restore(cr);

    // Bubble with its tail at the lower left.
    const Box bubble{x + size * 0.2, y + size * 0.22, size * 0.6, size * 0.46};
    FillRoundedRect(cr, bubble, size * 0.14, kWhite);
    cairo_move_to(cr, x + size * 0.3, y + size * 0.6);
    cairo_line_to(cr, x + size * 0.27, y + size * 0.8);
    cairo_line_to(cr, x + size * 0.47, y + size * 0.6);
    cairo_close_path(cr);
    cairo_fill(cr);

    // Four-pointed spark in the bubble.
    const double cx = bubble.CenterX(), cy = bubble.CenterY(), r = size * 0.15, k = size * 0.03;
    cairo_move_to(cr, cx, cy - r);
    cairo_curve_to(cr, cx + k, cy - k, cx + k, cy - k, cx + r, cy);
    cairo_curve_to(cr, cx + k, cy + k, cx + k, cy + k, cx, cy + r);
    cairo_curve_to(cr, cx - k, cy + k, cx - k, cy + k, cx - r, cy);
    cairo_curve_to(cr, cx - k, cy - k, cx - k, cy - k, cx, cy - r);
    cairo_close_path(cr);
    SetColor(cr, kAccent);
    cairo_fill(cr);
}

// The application icon at N x N: the mark with a small margin, as desktop icon themes expect.
void AppIcon(Canvas& canvas) {
    const double n = canvas.Width();
    const double margin = n <= 24 ? 1 : n * 0.06;
    if (n >= 48)
        DrawShadow(canvas, {margin, margin, n - 2 * margin, n - 2 * margin}, n * 0.24, n * 0.03, 0,
                   n * 0.015, Rgb(0x1F2A44, 0.25));
    LogoMark(canvas.cr(), margin, margin, n - 2 * margin);
}

void SmallLogo(Canvas& canvas) {
    LogoMark(canvas.cr(), 1, 1, 22);
}

void LoadingLogo(Canvas& canvas) {
    DrawShadow(canvas, {10, 8, 76, 76}, 18, 8, 0, 4, Rgb(0x2F63E0, 0.30));
    LogoMark(canvas.cr(), 10, 8, 76);
}

// ---- windows ----

void LoadingBackground(Canvas& canvas) {
    const Box card{12, 8, 694, 435};
    WindowCard(canvas, card, 14);
    cairo_t* cr = canvas.cr();
    TopWash(cr, card, 14, 300);
    // A fainter wash rising from the bottom edge keeps the lower half from looking empty.
    cairo_save(cr);
    RoundedRect(cr, card.Inset(1, 1), 13);
    cairo_clip(cr);
    cairo_pattern_t* rise = cairo_pattern_create_linear(0, card.y + card.h, 0, 340);
    cairo_pattern_add_color_stop_rgba(rise, 0, 0.93, 0.95, 1.0, 0.8);
    cairo_pattern_add_color_stop_rgba(rise, 1, 1, 1, 1, 0);
    cairo_set_source(cr, rise);
    cairo_paint(cr);
    cairo_pattern_destroy(rise);
    cairo_restore(cr);
    // Quiet rings around the logo.
    for (const double r : {74.0, 110.0, 150.0}) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, 359, 166, r, 0, 2 * M_PI);
        SetColor(cr, Rgb(0x3D7CF5, r < 100 ? 0.10 : r < 140 ? 0.07 : 0.045));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
}

// Frames of the loading dots, 14 px high each, one under the other: a brighter, larger wave
// runs across nine dots, once every 40 frames (about 1.2 s at the control's pace).
void LoadingStrip(Canvas& canvas) {
    constexpr int kFrames = 40, kDots = 9;
    constexpr double kSpacing = 14, kCenter = 269;
    cairo_t* cr = canvas.cr();
    for (int f = 0; f < kFrames; ++f) {
        // The wave enters and leaves beyond the ends, so the last frame joins the first.
        const double wave = -2.5 + (kDots + 4.0) * f / kFrames;
        for (int i = 0; i < kDots; ++i) {
            const double d = i - wave;
            const double lift = std::exp(-d * d / 2.5);
            const double x = kCenter + (i - (kDots - 1) / 2.0) * kSpacing;
            cairo_new_sub_path(cr);
            cairo_arc(cr, x, f * 14 + 7, 2.4 + 1.6 * lift, 0, 2 * M_PI);
            SetColor(cr, Rgb(0x3D7CF5, 0.22 + 0.78 * lift));
            cairo_fill(cr);
        }
    }
}

void DeployBackground(Canvas& canvas) {
    const Box card{8, 8, 744, 504};
    WindowCard(canvas, card, 12);
    TopWash(canvas.cr(), card, 12, 230);
}

void ModelBackground(Canvas& canvas) {
    const Box card{8, 6, 568, 510};
    WindowCard(canvas, card, 12);
    cairo_t* cr = canvas.cr();
    TopWash(cr, card, 12, 140);
    // Hairline under the list, above the card's bottom margin.
    cairo_move_to(cr, 30, 496.5);
    cairo_line_to(cr, 554, 496.5);
    SetColor(cr, Rgb(0x1F2A44, 0.06));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// The customer-service popup: a card with a small caret pointing up at the service button.
void ServicePopupBackground(Canvas& canvas) {
    const Box card{8, 8, 158, 162};
    DrawShadow(canvas, card, 10, 10, 0, 3, Rgb(0x1F2A44, 0.18));
    cairo_t* cr = canvas.cr();
    RoundedRect(cr, card, 10);
    cairo_move_to(cr, 104, 8.5);
    cairo_line_to(cr, 111, 2);
    cairo_line_to(cr, 118, 8.5);
    cairo_close_path(cr);
    SetColor(cr, kWhite);
    cairo_fill(cr);
    // Inner frame for the code picture.
    StrokeRoundedRect(cr, {28, 16, 118, 118}, 6, kLine);
}

void SettingsPopupBackground(Canvas& canvas) {
    const Box card{10, 1, 154, 40};
    DrawShadow(canvas, card, 8, 10, 0, 4, Rgb(0x1F2A44, 0.18));
    FillRoundedRect(canvas.cr(), card, 8, kWhite);
    StrokeRoundedRect(canvas.cr(), card, 8, Rgb(0x1F2A44, 0.06));
}

// ---- title bar buttons: 24 x 24 states side by side ----

void HeaderButton(Canvas& canvas, void (*glyph)(cairo_t*, Color), bool danger) {
    cairo_t* cr = canvas.cr();
    DrawStrip(cr, 24, 4, [&](int state) {
        Color ink = kBody;
        if (state == kHovered || state == kPushed) {
            // A dark veil rather than a grey face, so the look holds on tinted title bars.
            const Color face = danger ? (state == kHovered ? kDanger : kDangerDark)
                                      : Rgb(0x1F2329, state == kHovered ? 0.07 : 0.12);
            FillRoundedRect(cr, {0, 0, 24, 24}, 6, face);
            ink = danger ? kWhite : kInk;
        } else if (state == kDisabled) {
            ink = kFaint;
        }
        glyph(cr, ink);
    });
}

void SettingsButton(Canvas& c) {
    HeaderButton(c, GearGlyph, false);
}
void MinimizeButton(Canvas& c) {
    HeaderButton(c, MinimizeGlyph, false);
}
void CloseButton(Canvas& c) {
    HeaderButton(c, CloseGlyph, true);
}
void ServiceButton(Canvas& c) {
    HeaderButton(c, HeadsetGlyph, false);
}

void ArrowDown(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    cairo_move_to(cr, 2.5, 4.5);
    cairo_line_to(cr, 6, 8);
    cairo_line_to(cr, 9.5, 4.5);
    StrokeGlyph(cr, kMuted, 1.5);
}

// ---- step bar ----

void StepCircle(Canvas& canvas, int digit, bool done) {
    cairo_t* cr = canvas.cr();
    cairo_new_sub_path(cr);
    cairo_arc(cr, 12, 12, 11, 0, 2 * M_PI);
    if (done) {
        SetColor(cr, kAccent);
        cairo_fill(cr);
        DigitGlyph(cr, digit, kWhite);
    } else {
        SetColor(cr, kHover);
        cairo_fill_preserve(cr);
        SetColor(cr, kFaint);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        DigitGlyph(cr, digit, kMuted);
    }
}

void StepLine(Canvas& canvas, bool done) {
    FillRoundedRect(canvas.cr(), {0, 0, 96, 2}, 1, done ? kAccent : kLine);
}

// ---- feature pictures: 56 x 56 tiles with a blue pictogram ----

void FeatureTile(cairo_t* cr) {
    FillRoundedRectGradient(cr, {0, 0, 56, 56}, 14, Rgb(0xF2F6FF), Rgb(0xE2EBFE));
    StrokeRoundedRect(cr, {0, 0, 56, 56}, 14, Rgb(0x3D7CF5, 0.12));
}

// A program window with lines of text and a small globe: the interface speaks the user's tongue.
void FeatureChinese(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    FeatureTile(cr);
    FillRoundedRect(cr, {13, 15, 27, 22}, 4, Rgb(0x3D7CF5, 0.14));
    RoundedRect(cr, {13, 15, 27, 22}, 4);
    StrokeGlyph(cr, kAccent, 2);
    cairo_move_to(cr, 13, 21);
    cairo_line_to(cr, 40, 21);
    StrokeGlyph(cr, kAccent, 2);
    cairo_move_to(cr, 18, 27);
    cairo_line_to(cr, 30, 27);
    cairo_move_to(cr, 18, 31.5);
    cairo_line_to(cr, 25, 31.5);
    StrokeGlyph(cr, kAccent, 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 38, 37, 8.5, 0, 2 * M_PI);
    SetColor(cr, Rgb(0xEAF1FF));
    cairo_fill(cr);
    GlobeGlyph(cr, 38, 37, 6.5, kAccent, 1.6);
}

// Three stacked layers: the libraries the model server needs come with it.
void FeatureDependencies(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    FeatureTile(cr);
    auto layer = [&](double y) {
        cairo_move_to(cr, 28, y);
        cairo_line_to(cr, 41, y + 6.5);
        cairo_line_to(cr, 28, y + 13);
        cairo_line_to(cr, 15, y + 6.5);
        cairo_close_path(cr);
    };
    auto chevron = [&](double y) {
        cairo_move_to(cr, 15, y);
        cairo_line_to(cr, 28, y + 6.5);
        cairo_line_to(cr, 41, y);
    };
    layer(14);
    SetColor(cr, Rgb(0x3D7CF5, 0.18));
    cairo_fill_preserve(cr);
    StrokeGlyph(cr, kAccent, 2);
    chevron(27);
    StrokeGlyph(cr, kAccent, 2);
    chevron(33);
    StrokeGlyph(cr, Rgb(0x3D7CF5, 0.6), 2);
}

// A shield with a tick: the crash fix is in place.
void FeaturePatch(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    FeatureTile(cr);
    cairo_move_to(cr, 28, 13);
    cairo_curve_to(cr, 32, 15.5, 36, 16.5, 40, 16.5);
    cairo_curve_to(cr, 40, 28, 37, 37, 28, 42);
    cairo_curve_to(cr, 19, 37, 16, 28, 16, 16.5);
    cairo_curve_to(cr, 20, 16.5, 24, 15.5, 28, 13);
    cairo_close_path(cr);
    SetColor(cr, Rgb(0x3D7CF5, 0.14));
    cairo_fill_preserve(cr);
    StrokeGlyph(cr, kAccent, 2);
    cairo_move_to(cr, 22.5, 27.5);
    cairo_line_to(cr, 26.5, 31.5);
    cairo_line_to(cr, 33.5, 23.5);
    StrokeGlyph(cr, kAccent, 2.2);
}

// ---- buttons ----

// The start button: 60 x 48 states, stretched by the skin's 12 px margins.
void StartButton(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    DrawStrip(cr, 60, 4, [&](int state) {
        const Box face{0, 0, 60, 48};
        switch (state) {
        case kHovered:
            FillRoundedRectGradient(cr, face, 10, Rgb(0x6AA0FF), kAccentLight);
            break;
        case kPushed:
            FillRoundedRectGradient(cr, face, 10, kAccentDark, Rgb(0x285CD0));
            break;
        case kDisabled:
            FillRoundedRect(cr, face, 10, Rgb(0xA9C4F9));
            break;
        default:
            FillRoundedRectGradient(cr, face, 10, Rgb(0x5591FF), kAccentDark);
            break;
        }
        // A light top edge.
        cairo_move_to(cr, 10, 0.5);
        cairo_line_to(cr, 50, 0.5);
        SetColor(cr, Rgb(0xFFFFFF, state == kDisabled ? 0 : 0.22));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    });
}

// The start button while a deployment runs: the same blue with calm diagonal stripes, drawn at the
// button's own size (300 x 48) so nothing is stretched.
void ProgressButton(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    const Box face{0, 0, 300, 48};
    FillRoundedRectGradient(cr, face, 10, Rgb(0x4C89FA), Rgb(0x3570E6));
    cairo_save(cr);
    RoundedRect(cr, face, 10);
    cairo_clip(cr);
    for (double x = -48; x < 300; x += 20) {
        cairo_move_to(cr, x, 48);
        cairo_line_to(cr, x + 10, 48);
        cairo_line_to(cr, x + 58, 0);
        cairo_line_to(cr, x + 48, 0);
        cairo_close_path(cr);
    }
    SetColor(cr, Rgb(0xFFFFFF, 0.07));
    cairo_fill(cr);
    cairo_restore(cr);
}

// The read-only model box: 40 x 36 stretched by 10 px margins.
void InputBox(Canvas& canvas) {
    FillRoundedRect(canvas.cr(), {0, 0, 40, 36}, 8, kFill);
    StrokeRoundedRect(canvas.cr(), {0, 0, 40, 36}, 8, kLine);
}

// The folder drop-down: 40 x 36 states; hover and press show the accent edge.
void DropdownBox(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    DrawStrip(cr, 40, 4, [&](int state) {
        const Box box{0, 0, 40, 36};
        FillRoundedRect(cr, box, 8,
                        state == kPushed     ? Rgb(0xF3F7FF)
                        : state == kDisabled ? kFill
                                             : kWhite);
        StrokeRoundedRect(cr, box, 8,
                          state == kHovered || state == kPushed ? kAccent : Rgb(0xDCDFE6));
    });
}

// Secondary buttons of the finished page: 40 x 40 states, white with an accent edge.
void SecondaryButton(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    DrawStrip(cr, 40, 4, [&](int state) {
        const Box box{0, 0, 40, 40};
        const Color face = state == kHovered  ? Rgb(0xF0F5FF)
                           : state == kPushed ? Rgb(0xE1EAFE)
                                              : kWhite;
        FillRoundedRect(cr, box, 8, face);
        StrokeRoundedRect(cr, box, 8, state == kDisabled ? kLine : Rgb(0x3D7CF5, 0.55));
    });
}

// The settings popup's item: 20 x 20 states, a grey face under the pointer.
void PopupItem(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    DrawStrip(cr, 20, 4, [&](int state) {
        if (state == kHovered)
            FillRoundedRect(cr, {0, 0, 20, 20}, 6, kHover);
        else if (state == kPushed)
            FillRoundedRect(cr, {0, 0, 20, 20}, 6, kPressed);
    });
}

void NetworkIcon(Canvas& canvas) {
    GlobeGlyph(canvas.cr(), 8, 8, 6.3, kAccent, 1.3);
}

// ---- model list ----

// The card of one list row: taller than the row's block so that the requirement line and the
// speed under the button sit inside it.
void ModelContainer(Canvas& canvas) {
    FillRoundedRect(canvas.cr(), {0, 0, 494, 72}, 8, kFill);
    StrokeRoundedRect(canvas.cr(), {0, 0, 494, 72}, 8, Rgb(0xEBEDF0));
}

// The tips badge: a warm tag on the card's corner that fades out to the right, so a short word
// reads as a tag however wide the badge is.
void ModelTipsBadge(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 155, 0);
    cairo_pattern_add_color_stop_rgba(fill, 0, 1.0, 0.49, 0.27, 1);
    cairo_pattern_add_color_stop_rgba(fill, 0.4, 1.0, 0.56, 0.30, 1);
    cairo_pattern_add_color_stop_rgba(fill, 1, 1.0, 0.66, 0.40, 0);
    // Top-left follows the card's corner; the bottom-right is rounded like a tag.
    const double w = 155, h = 20;
    cairo_new_sub_path(cr);
    cairo_arc(cr, 8, 8, 8, M_PI, 3 * M_PI / 2);
    cairo_line_to(cr, w, 0);
    cairo_line_to(cr, w, h);
    cairo_line_to(cr, 0, h);
    cairo_close_path(cr);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
}

// The download button: 80 x 30, normal, hover, pressed.
void DownloadButton(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    DrawStrip(cr, 80, 3, [&](int state) {
        const Color face = state == kHovered  ? kAccentLight
                           : state == kPushed ? kAccentDark
                                              : kAccent;
        FillRoundedRect(cr, {0, 0, 80, 30}, 6, face);
    });
}

// Holder of "waiting", percentages and "downloaded": a quieter blue than the download button.
void DownloadingButton(Canvas& canvas) {
    FillRoundedRect(canvas.cr(), {0, 0, 80, 30}, 6, Rgb(0x6B97EC));
}

// ---- customer service placeholder ----

// A neutral stand-in for the service code picture until the real one is fetched: three corner
// squares like a code's, and a headset in the middle. It encodes nothing.
void ServiceCodePlaceholder(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    FillRoundedRect(cr, {0, 0, 114, 114}, 6, kFill);
    auto finder = [&](double x, double y) {
        StrokeRoundedRect(cr, {x, y, 26, 26}, 5, kFaint, 3);
        FillRoundedRect(cr, {x + 8, y + 8, 10, 10}, 2, kFaint);
    };
    finder(10, 10);
    finder(78, 10);
    finder(10, 78);
    cairo_save(cr);
    cairo_translate(cr, 57 - 24, 57 - 24);
    cairo_scale(cr, 2, 2);
    HeadsetGlyph(cr, kMuted);
    cairo_restore(cr);
}

// ---- the file table ----

std::string PerScalePath(int id) {
    return "data/ressrc/chs/dpiimg/2.0/pelorin/" + std::to_string(id) + "_2.0.png";
}

// A skin image: res/<id>.png, and its 2x drawing where the program looks for per-scale images.
Picture Skin(const std::string& name, int id, int width, int height,
             std::function<void(Canvas&)> draw) {
    return {name,
            width,
            height,
            {{1, "res/" + std::to_string(id) + ".png"}, {2, PerScalePath(id)}},
            std::move(draw)};
}

} // namespace

std::vector<Picture> AllPictures() {
    std::vector<Picture> all = {
        // The loading dots are drawn at their natural size at every scale: 1x only.
        {"loading strip", 538, 14 * 40, {{1, "res/101.png"}}, LoadingStrip},
        Skin("loading_bg", 110, 718, 463, LoadingBackground),
        Skin("loading_logo", 111, 96, 96, LoadingLogo),
        Skin("deploy_bg", 120, 760, 520, DeployBackground),
        Skin("logo_small", 121, 24, 24, SmallLogo),
        Skin("btn_settings", 122, 96, 24, SettingsButton),
        Skin("btn_minimize", 123, 96, 24, MinimizeButton),
        Skin("btn_close", 124, 96, 24, CloseButton),
        Skin("btn_service", 125, 96, 24, ServiceButton),
        Skin("arrows_down", 126, 12, 12, ArrowDown),
        Skin("step_1_on", 127, 24, 24, [](Canvas& c) { StepCircle(c, 1, true); }),
        Skin("step_2_off", 128, 24, 24, [](Canvas& c) { StepCircle(c, 2, false); }),
        Skin("step_2_on", 130, 24, 24, [](Canvas& c) { StepCircle(c, 2, true); }),
        Skin("step_line_off", 131, 96, 2, [](Canvas& c) { StepLine(c, false); }),
        Skin("step_line_on", 132, 96, 2, [](Canvas& c) { StepLine(c, true); }),
        Skin("feature_chinese", 140, 56, 56, FeatureChinese),
        Skin("feature_deps", 141, 56, 56, FeatureDependencies),
        Skin("feature_patch", 142, 56, 56, FeaturePatch),
        Skin("btn_start", 150, 240, 48, StartButton),
        Skin("btn_progress", 151, 300, 48, ProgressButton),
        Skin("input_box", 152, 40, 36, InputBox),
        Skin("dropdown_box", 153, 160, 36, DropdownBox),
        Skin("service_popup_bg", 160, 174, 180, ServicePopupBackground),
        Skin("set_popup_bg_shadow", 161, 174, 72, SettingsPopupBackground),
        Skin("network", 162, 16, 16, NetworkIcon),
        Skin("btn_secondary", 163, 160, 40, SecondaryButton),
        Skin("popup_item", 164, 80, 20, PopupItem),
        Skin("model_bg", 170, 584, 530, ModelBackground),
        Skin("model_container", 171, 494, 72, ModelContainer),
        Skin("model_top_tips_bg", 172, 155, 20, ModelTipsBadge),
        Skin("button_download", 173, 240, 30, DownloadButton),
        Skin("button_downloading", 174, 80, 30, DownloadingButton),
        // Icon 129: the tray icon and the windows' own icon.
        {"icon 129", 64, 64, {{1, "res/129.png"}, {2, "res/129_2.0.png"}}, AppIcon},
        {"service code placeholder", 114, 114, {{1, "data/c_qr.png"}}, ServiceCodePlaceholder},
    };
    for (const int n : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string size = std::to_string(n) + "x" + std::to_string(n);
        all.push_back({"application icon " + size,
                       n,
                       n,
                       {{1, "data/icons/hicolor/" + size + "/apps/pelorin.png"}},
                       AppIcon});
    }
    return all;
}

} // namespace art
