/*
 * Draws a progress bar from settings that arrive as attributes. The range ends and the value are
 * stored exactly as given and put in order only when read, through Min, Max and Value, so the
 * attributes may come in any order. One proportion, PartOf, serves both the filled width and the
 * percentage text. Paint lays the frame first, the fill over it and the text on top; in marquee
 * mode it also moves the bar on, so each paint changes the state for the next.
 */
#include "ui/controls/progress.h"

#include "support/utf.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/paint/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace ui {

int CBkProgress::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    int* number = name == "min"           ? &min_
                  : name == "max"         ? &max_
                  : name == "value"       ? &value_
                  : name == "skinposx"    ? &skinPosX
                  : name == "showpercent" ? &showPercent
                  : name == "progressbar" ? &progressBar
                                          : nullptr;
    if (number) {
        const int v = ParseDecimalInt(value);
        // Setting the number already held counts as handled but asks for no repaint.
        if (*number == v)
            return 1;
        *number = v;
        if (!loading)
            Invalidate();
        return 1;
    }
    if (name == "bgskin" || name == "posskin") {
        (name == "bgskin" ? bgSkin : posSkin) = std::string(value);
        if (!loading)
            Invalidate();
        return 1;
    }
    return CBkWindow::SetAttribute(name, value, loading);
}

int CBkProgress::Value() const {
    // std::clamp needs its lower bound not above the upper one; Min() and Max() ensure that even
    // when the attributes are given the wrong way round.
    return std::clamp(value_, Min(), Max());
}

// The range may span all of int, so distances within it are taken in 64 bits; any int times
// such a distance still fits in them.
int CBkProgress::PartOf(int whole) const {
    const std::int64_t span = std::int64_t{Max()} - Min();
    // Equal ends leave no distance to divide by, so the bar counts as empty.
    if (span <= 0)
        return 0;
    // The division drops the fraction: with range 0 to 3 and value 2, a whole of 100 gives 66. The
    // full 100 is reached only at Max().
    return static_cast<int>(std::int64_t{whole} * (std::int64_t{Value()} - Min()) / span);
}

int CBkProgress::FilledWidth(int width) const {
    return PartOf(width);
}

int CBkProgress::Percent() const {
    return PartOf(100);
}

void CBkProgress::Paint(cairo_t* cr) {
    CBkSkinBase* bg = bgSkin.empty() ? nullptr : BkSkinPool::Instance().FindSkin(bgSkin);
    if (bg) {
        bg->DrawScaled(cr, rect_, 0, dpiAware_ != 0, 255);
    } else {
        cairo_save(cr);
        cairo_set_source_rgb(cr, 0x70 / 255.0, 0x70 / 255.0, 0x70 / 255.0);
        cairo_set_line_width(cr, 1);
        // The half-pixel inset centres the one-pixel line on whole pixels, which keeps it sharp.
        const double x = rect_.left + 0.5, y = rect_.top + 0.5, w = rect_.Width() - 1.0,
                     h = rect_.Height() - 1.0, r = 1.0;
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
    CBkSkinBase* pos = posSkin.empty() ? nullptr : BkSkinPool::Instance().FindSkin(posSkin);
    const int inner = rect_.Width() - Scale(skinPosX);
    // Starts with no width at the scaled inset; the branches below set the right edge.
    Rect filled{rect_.left + Scale(skinPosX), rect_.top, rect_.left + Scale(skinPosX),
                rect_.bottom};
    if (progressBar) {
        // A marquee: a bar a quarter of the width that advances 10 pixels per paint.
        const int barWidth = std::max(inner / 4, 1);
        // For a control 100 wide with no inset the bar is 25 wide. At offset 80 the right edge
        // cuts it to 20, at 100 it is empty, and the next step to 110 wraps to 0.
        filled.left = rect_.left + marquee_;
        filled.right = std::min(filled.left + barWidth, rect_.right);
        marquee_ += 10;
        if (marquee_ > rect_.Width())
            marquee_ = 0;
    } else {
        filled.right = filled.left + FilledWidth(inner);
    }
    if (!filled.IsEmpty()) {
        if (pos)
            pos->DrawScaled(cr, filled, 0, dpiAware_ != 0, 255);
        else
            FillRect(cr, filled, MakeColour(0x33, 0x99, 0xFF));
    }
    if (!showPercent)
        return;
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", Percent());
    const TextLook look = ResolveLook();
    TextPaint paint;
    paint.colour = look.text;
    DrawTextInRect(cr, cf::Utf8ToWide(text), rect_,
                   text_flags::kSingleLine | text_flags::kCenter | text_flags::kVCenter,
                   BkFontPool::Instance().FontFor(look.font, dpiAware_ != 0), paint);
}

int CBkProgressEx::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    if (name == "extendtext") {
        extendText = std::string(value);
        return 1;
    }
    if (name == "posimg_left") {
        posImageLeft = ParseDecimalInt(value);
        return 1;
    }
    return CBkProgress::SetAttribute(name, value, loading);
}

} // namespace ui
