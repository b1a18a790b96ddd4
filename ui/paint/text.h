#pragma once
// Text drawing and measuring with the layout language's text modes, on pango:
// alignment (left / centre / right, top / vcentre / bottom for single lines), single line, word
// break, and the three ellipsis kinds (end, word - drawn as end -, path - drawn as middle).

#include "ui/geometry/geometry.h"
#include "ui/paint/font_pool.h"
#include "ui/paint/value_formats.h"

#include <cairo.h>

#include <cstdint>
#include <string_view>

namespace ui {

struct TextPaint {
    Colour colour = kColourUnset; // unset draws black
    int alpha = 255;              // 0..255
    Colour shadow = kColourUnset; // set: a shadow in this colour, offset (2, 2), under the text
};

// Adds the extra layout flags ("textmodeex": centre, right, vcentre, bottom) to text flags.
std::uint32_t MergeExtraTextFlags(std::uint32_t textFlags, std::uint32_t extraFlags);

// Draws `text` into `rect` with `flags` (text_flags), clipped to the rectangle unless kNoClip.
void DrawTextInRect(cairo_t* cr, std::wstring_view text, const Rect& rect, std::uint32_t flags,
                    const BkFont& font, const TextPaint& paint);

// Size the text needs, whole pixels rounded up; lines wrap at `availableWidth` with word break.
// Alignment flags do not count. Empty text measures 0 x 0.
Size MeasureText(std::wstring_view text, std::uint32_t flags, const BkFont& font,
                 int availableWidth);

// The rectangle the text's lines occupy when drawn into `rect` (for hit tests and checks).
Rect TextBounds(std::wstring_view text, const Rect& rect, std::uint32_t flags, const BkFont& font);

} // namespace ui
