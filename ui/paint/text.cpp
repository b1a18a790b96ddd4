/*
 * Turns text, flags and a font into a Pango layout, then paints it, sizes it or reports the
 * rectangle it covers. The three public text functions build their layout through MakeLayout, so
 * wrapping and font options stay the same for painting and measuring. DrawTextInRect and
 * TextBounds also share PlaceBlock, which keeps the reported position in step with the painted
 * one. Measuring needs no caller's context: it runs on a tiny surface kept per thread.
 */
#include "ui/paint/text.h"

#include "support/utf.h"
#include "ui/paint/style.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <memory>

namespace ui {
namespace {

using namespace text_flags;

// A PangoLayout is reference counted, so the owner gives up its reference instead of freeing
// memory.
struct LayoutDeleter {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// Grey anti-aliasing: text lands on transparent back buffers, where sub-pixel colour fringes
// would show. Metrics are hinted so measuring and drawing agree on whole pixels.
void ApplyFontOptions(PangoLayout* layout) {
    // Pango copies the options into its context, so they can be destroyed here. The layout already
    // exists at this point and must be told that its context changed, or it could keep results
    // computed with the old options.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout);
}

// Builds the layout that both painting and measuring rely on. A layout width is set just for
// wrapping or ellipsis and when `width` is positive; otherwise it stays at Pango's -1, which
// PlaceBlock reads as "align the block yourself".
LayoutPtr MakeLayout(cairo_t* cr, std::wstring_view text, std::uint32_t flags, const BkFont& font,
                     int width, int height) {
    LayoutPtr layout(pango_cairo_create_layout(cr));
    ApplyFontOptions(layout.get());
    pango_layout_set_font_description(layout.get(), font.description);
    if (font.underline) {
        // The list takes over the attribute and the layout takes its own reference to the list, so
        // ours is dropped. With no range set, the underline spans the whole text.
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_layout_set_attributes(layout.get(), attributes);
        pango_attr_list_unref(attributes);
    }
    const std::string utf8 = cf::WideToUtf8(text);
    // The length is in UTF-8 bytes, not characters. Pango copies the text, so the local string may
    // end with this function.
    pango_layout_set_text(layout.get(), utf8.data(), static_cast<int>(utf8.size()));

    // Single line wins over word break when both flags are set.
    const bool singleLine = flags & kSingleLine;
    const bool wordBreak = (flags & kWordBreak) && !singleLine;
    PangoEllipsizeMode ellipsis = PANGO_ELLIPSIZE_NONE;
    if (flags & (kEndEllipsis | kWordEllipsis))
        ellipsis = PANGO_ELLIPSIZE_END;
    else if (flags & kPathEllipsis)
        ellipsis = PANGO_ELLIPSIZE_MIDDLE; // keeps the end of a path, where its file name is

    pango_layout_set_single_paragraph_mode(layout.get(), singleLine);
    if ((wordBreak || ellipsis != PANGO_ELLIPSIZE_NONE) && width > 0) {
        pango_layout_set_width(layout.get(), width * PANGO_SCALE);
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        pango_layout_set_ellipsize(layout.get(), ellipsis);
        // A positive height lets wrapped text fill as many lines as fit before the ellipsis; -1
        // means one line per paragraph.
        if (ellipsis != PANGO_ELLIPSIZE_NONE)
            pango_layout_set_height(layout.get(),
                                    wordBreak && height > 0 ? height * PANGO_SCALE : -1);
    }
    // Centre wins when both centre and right are set, here as in PlaceBlock.
    PangoAlignment alignment = PANGO_ALIGN_LEFT;
    if (flags & kCenter)
        alignment = PANGO_ALIGN_CENTER;
    else if (flags & kRight)
        alignment = PANGO_ALIGN_RIGHT;
    pango_layout_set_alignment(layout.get(), alignment);
    return layout;
}

// Pango units are rounded up so that the last partial pixel is not lost: with 1024 units to a
// pixel, a width of 10496 is 10.25 pixels and gives 11.
Size LogicalSize(PangoLayout* layout) {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return {static_cast<int>(std::ceil(static_cast<double>(logical.width) / PANGO_SCALE)),
            static_cast<int>(std::ceil(static_cast<double>(logical.height) / PANGO_SCALE))};
}

// Top-left corner of the text block inside `rect`.
Point PlaceBlock(PangoLayout* layout, const Rect& rect, std::uint32_t flags) {
    // With a layout width, Pango aligns the lines inside it and x stays at the left edge; shifting
    // here too would count the alignment twice. Without one, a 40 pixel block centred in a 100
    // pixel rectangle moves right by 30.
    const Size size = LogicalSize(layout);
    Point at = rect.Origin();
    if (pango_layout_get_width(layout) < 0) {
        // Without a layout width pango aligns lines only among themselves; place the block.
        if (flags & kCenter)
            at.x += (rect.Width() - size.width) / 2;
        else if (flags & kRight)
            at.x = rect.right - size.width;
    }
    // Vertical alignment applies to single-line text; other text starts at the top. Vertical
    // centre wins over bottom.
    if (flags & kSingleLine) {
        if (flags & kVCenter)
            at.y += (rect.Height() - size.height) / 2;
        else if (flags & kBottom)
            at.y = rect.bottom - size.height;
    }
    return at;
}

// Created on a thread's first measurement and reused afterwards. Being per thread, the context
// needs no locking.
cairo_t* MeasuringContext() {
    static thread_local cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    static thread_local cairo_t* cr = cairo_create(surface);
    return cr;
}

} // namespace

// The mask matters because 0x20 is kLineLimit among the extra flags but kSingleLine among the text
// flags. Merging 0x21 into 0x10 gives 0x11: centred, and still word-breaking.
std::uint32_t MergeExtraTextFlags(std::uint32_t textFlags, std::uint32_t extra) {
    // The extra flags use the same four alignment bits.
    return textFlags | (extra & kAlignmentBits);
}

void DrawTextInRect(cairo_t* cr, std::wstring_view text, const Rect& rect, std::uint32_t flags,
                    const BkFont& font, const TextPaint& paint) {
    if (text.empty() || !font.description || paint.alpha <= 0)
        return;
    LayoutPtr layout = MakeLayout(cr, text, flags, font, rect.Width(), rect.Height());
    const Point at = PlaceBlock(layout.get(), rect, flags);

    // Save and restore confine the clip and the source colour to this call.
    cairo_save(cr);
    if (!(flags & kNoClip)) {
        cairo_rectangle(cr, rect.left, rect.top, rect.Width(), rect.Height());
        cairo_clip(cr);
    }
    const double alpha = paint.alpha / 255.0;
    // The shadow goes first so that the text covers it, and it uses the text's alpha.
    if (IsColourSet(paint.shadow)) {
        cairo_set_source_rgba(cr, ColourRed(paint.shadow) / 255.0,
                              ColourGreen(paint.shadow) / 255.0, ColourBlue(paint.shadow) / 255.0,
                              alpha);
        cairo_move_to(cr, at.x + 2, at.y + 2);
        pango_cairo_show_layout(cr, layout.get());
    }
    const Colour c = IsColourSet(paint.colour) ? paint.colour : MakeColour(0, 0, 0);
    cairo_set_source_rgba(cr, ColourRed(c) / 255.0, ColourGreen(c) / 255.0, ColourBlue(c) / 255.0,
                          alpha);
    cairo_move_to(cr, at.x, at.y);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

Size MeasureText(std::wstring_view text, std::uint32_t flags, const BkFont& font,
                 int availableWidth) {
    if (text.empty() || !font.description)
        return {};
    // Ellipsis flags are removed because they would cut the layout to the available width and hide
    // the real need: a 180 pixel line measured against 100 reports 180 unless word break wraps it.
    const std::uint32_t measured =
        flags & ~kAlignmentBits & ~(kEndEllipsis | kWordEllipsis | kPathEllipsis);
    LayoutPtr layout = MakeLayout(MeasuringContext(), text, measured, font, availableWidth, -1);
    return LogicalSize(layout.get());
}

Rect TextBounds(std::wstring_view text, const Rect& rect, std::uint32_t flags, const BkFont& font) {
    if (text.empty() || !font.description)
        return {};
    LayoutPtr layout =
        MakeLayout(MeasuringContext(), text, flags, font, rect.Width(), rect.Height());
    PangoRectangle logical;
    // The layout's own x offset is kept, since it carries the alignment when a layout width is set
    // and PlaceBlock has left x alone.
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
    const Point at = PlaceBlock(layout.get(), rect, flags);
    return Rect::FromOriginSize({at.x + logical.x, at.y + logical.y},
                                {logical.width, logical.height});
}

} // namespace ui
