#pragma once
// How a view's own attributes, its state and its style class combine into what is painted: text
// colour and font, background colour, the state picture of a skin, the text rectangle. Pure rules,
// used by every view when it paints.

#include "ui/geometry/geometry.h"
#include "ui/paint/style.h"

#include <cstdint>

namespace ui {

// View state bits.
namespace view_state {
constexpr std::uint32_t kHover = 0x01;
constexpr std::uint32_t kPressed = 0x02;
constexpr std::uint32_t kChecked = 0x04;
constexpr std::uint32_t kHidden = 0x08;
constexpr std::uint32_t kDisabled = 0x10;
} // namespace view_state

// State indexes that skins understand.
namespace skin_state {
constexpr int kNormal = 0;
constexpr int kHover = 1;
constexpr int kPressed = 2;
constexpr int kDisabled = 3;
} // namespace skin_state

// 3 disabled, else 2 pressed, else 1 hovered, else 0.
int SkinStateIndex(std::uint32_t stateBits);
// A view in a checkable group: 2 when checked or pressed, else 1 hovered, else 0.
int CheckableSkinStateIndex(std::uint32_t stateBits);
// The state number a class skin is drawn with as a view background: the index above with
// "correctdrawbg", otherwise the raw state bits (so hovered + pressed, bits 3, shows picture 0 of
// a three-picture skin, as layouts have always shown it).
int BackgroundSkinState(std::uint32_t stateBits, bool correctDrawBg);

// The view's own colour and font attributes (unset / 0 when not given).
struct ViewLookAttributes {
    Colour crtext = kColourUnset;
    Colour crbg = kColourUnset;
    std::uint16_t font = 0;
    int alphaText = -1;
};

struct TextLook {
    Colour text = kColourUnset;       // unset: the painter keeps its current colour
    Colour background = kColourUnset; // unset: no fill behind the text
    std::uint16_t font = 0;
    bool transparentBackground = false; // the class paints a skin behind the text
};

// Text colour and font by the view, its class and its (effective) state.
TextLook ResolveTextLook(const BkStyle& style, const ViewLookAttributes& view,
                         std::uint32_t stateBits);

// The colour a view's background is filled with (unset: none).
Colour ResolveBackgroundColour(const BkStyle& style, const ViewLookAttributes& view,
                               std::uint32_t stateBits);

// Alpha of a view's text. Classes with "gdiplus" draw with the view's "alphatxt" when set, else
// the class's, and 255 as 254, as such text has always been drawn; other text is opaque (255).
int ResolveTextAlpha(const BkStyle& style, const ViewLookAttributes& view);

// The text rectangle of a view: its rectangle shrunk by the class margins.
Rect TextRect(const Rect& viewRect, const BkStyle& style);

// Moves text up for the YaHei face, whose glyphs sit low in their cell. `d` is the font's pixel
// height above the base height (14 px against 12 gives 2).
Rect CorrectTextRectForYaHei(Rect rect, std::uint32_t textFlags, int d, bool autoFixTextRect);

} // namespace ui
