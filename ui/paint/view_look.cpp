/*
 * Decides what a view paints from its class, its own attributes and its state bits. The functions
 * keep no state and depend on their arguments alone. In general a view's own value beats its
 * class's, while the class's state colours and fonts beat both.
 */
#include "ui/paint/view_look.h"

#include <algorithm>

namespace ui {

int SkinStateIndex(std::uint32_t bits) {
    if (bits & view_state::kDisabled)
        return skin_state::kDisabled;
    if (bits & view_state::kPressed)
        return skin_state::kPressed;
    if (bits & view_state::kHover)
        return skin_state::kHover;
    return skin_state::kNormal;
}

// Disabled is not looked at here: a disabled view that is checked still gives 2.
int CheckableSkinStateIndex(std::uint32_t bits) {
    if (bits & (view_state::kChecked | view_state::kPressed))
        return skin_state::kPressed;
    if (bits & view_state::kHover)
        return skin_state::kHover;
    return skin_state::kNormal;
}

int BackgroundSkinState(std::uint32_t bits, bool correctDrawBg) {
    return correctDrawBg ? SkinStateIndex(bits) : static_cast<int>(bits);
}

TextLook ResolveTextLook(const BkStyle& style, const ViewLookAttributes& view, std::uint32_t bits) {
    TextLook look;
    look.transparentBackground = !style.skin.empty();
    look.background = IsColourSet(view.crbg) ? view.crbg : style.crbg;
    look.text = IsColourSet(view.crtext) ? view.crtext : style.crtext;
    look.font = view.font != 0 ? view.font : style.font;

    // Disabled ends the choice early: the class's disabled colour replaces even the view's own,
    // and hover and pressed fonts are skipped.
    if (bits & view_state::kDisabled) {
        look.text = style.crdisabled;
        return look;
    }
    // Font and colour are tracked apart, so a pressed and hovered view whose class has a push font
    // but no push colour gets the push font with the hover colour.
    bool pushFont = false;
    bool pushColour = false;
    if (bits & view_state::kPressed) {
        if (style.pushFont != 0) {
            look.font = style.pushFont;
            pushFont = true;
        }
        if (IsColourSet(style.crpush)) {
            look.text = style.crpush;
            pushColour = true;
        }
    }
    if (bits & view_state::kHover) {
        if (!pushFont && style.hoverFont != 0)
            look.font = style.hoverFont;
        if (!pushColour && IsColourSet(style.crhover))
            look.text = style.crhover;
    }
    return look;
}

Colour ResolveBackgroundColour(const BkStyle& style, const ViewLookAttributes& view,
                               std::uint32_t bits) {
    // The hover colour beats even the view's own background.
    if ((bits & view_state::kHover) && IsColourSet(style.crbghover))
        return style.crbghover;
    return IsColourSet(view.crbg) ? view.crbg : style.crbg;
}

int ResolveTextAlpha(const BkStyle& style, const ViewLookAttributes& view) {
    if (style.gdiplus == 0)
        return 255;
    // A negative view alpha means "not given". An alpha of 300 is clamped to 255 and then becomes
    // 254.
    const int alpha = std::clamp(view.alphaText >= 0 ? view.alphaText : style.alphaText, 0, 255);
    return alpha == 255 ? 254 : alpha;
}

Rect TextRect(const Rect& viewRect, const BkStyle& style) {
    return viewRect.Shrunken(style.xMargin, style.yMargin);
}

Rect CorrectTextRectForYaHei(Rect rect, std::uint32_t flags, int d, bool autoFixTextRect) {
    constexpr int kBase = 12;
    if (flags & text_flags::kBottom) {
        const int top0 = rect.top;
        rect = rect.Translated(0, -(2 * d + 2));
        // Keeps the moved rectangle tall enough. For d = 2, top 10 and bottom 30, the move gives 4
        // and 24; the bottom grows to 4 + 12 + 6 + 4 = 26, and since 26 - 12 - 2 - 3 = 9 lies
        // above the old top, it ends at 27.
        if (autoFixTextRect) {
            rect.bottom = std::max(rect.bottom, rect.top + kBase + 3 * d + 4);
            if (rect.bottom - kBase - d - 3 < top0)
                rect.bottom = top0 + kBase + d + 3;
        }
        return rect;
    }
    // Top-aligned text moves by 3d + 3, 9 pixels for d = 2; vertically centred text stays put.
    if (!(flags & text_flags::kVCenter))
        rect = rect.Translated(0, -(3 * d + 3));
    return rect;
}

} // namespace ui
