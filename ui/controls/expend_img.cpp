/*
 * Draws a skin as nine pieces, so that the corners keep their scaled size while the edges and the
 * centre fill the rest of the view. Attributes only store their values and ask for a repaint; the
 * work happens in Paint. It renders the skin once into an image at design size, cuts that image by
 * the margins and draws each piece into the matching part of the view.
 */
#include "ui/controls/expend_img.h"

#include "ui/paint/image.h"
#include "ui/paint/skin.h"
#include "ui/paint/skin_pool.h"
#include "ui/views/attribute_table.h"

#include <algorithm>

namespace ui {

namespace {

constexpr ViewAttribute<CBkExpendImg> kAttributes[] = {
    {"skin", SetTextAndRepaint<&CBkExpendImg::skin>},
    {"skinalpha", SetNumberAndRepaint<&CBkExpendImg::skinAlpha>},
    {"margin_left", SetNumberAndRepaint<&CBkExpendImg::marginLeft>},
    {"margin_right", SetNumberAndRepaint<&CBkExpendImg::marginRight>},
    {"margin_top", SetNumberAndRepaint<&CBkExpendImg::marginTop>},
    {"margin_bottom", SetNumberAndRepaint<&CBkExpendImg::marginBottom>},
    {"stretch", SetNumberAndRepaint<&CBkExpendImg::stretch>},
};

} // namespace

int CBkExpendImg::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkWindow::SetAttribute(name, value, loading);
}

void CBkExpendImg::Paint(cairo_t* cr) {
    CBkSkinBase* s = skin.empty() ? nullptr : BkSkinPool::Instance().FindSkin(skin);
    if (!s || rect_.IsEmpty())
        return;
    const Size natural = s->GetStateSize();
    if (natural.IsEmpty())
        return;
    // The skin at its design size, state 0, as the source of every piece.
    if (renderedSkin_ != s || !rendered_) {
        // Margins, alpha and view size are not part of this image, so changing them reuses it;
        // only another skin pointer or a missing image leads here.
        rendered_ = CreateImage(natural);
        cairo_t* sc = cairo_create(rendered_.get());
        s->DrawNatural(sc, {0, 0, natural.width, natural.height}, 0);
        cairo_destroy(sc);
        renderedSkin_ = s;
    }
    const BkImage& source = rendered_;
    const int W = natural.width, H = natural.height;
    const int L = marginLeft, R = marginRight, T = marginTop, B = marginBottom;
    // Plain margins cut the source and scaled ones place the result: at a scale of 1.5 a margin of
    // 10 takes 10 source pixels and fills 15.
    const int dl = Scale(L), dr = Scale(R), dt = Scale(T), db = Scale(B);
    const Rect& v = rect_;
    // Source of the edges and the centre: the skin minus its margins, cut to the view's size
    // unless the whole skin is to be stretched.
    const int srcRight = stretch ? W - R : std::min(W - R, v.Width() - R);
    // Rows follow the rule of the columns above. With W = 100, side margins of 10 and a view 60
    // wide at scale 1, srcRight is min(90, 50) = 50, so 40 source columns fill 40 view columns
    // unstretched. A view 300 wide gives 90, and 80 columns spread over 280.
    const int srcBottom = stretch ? H - B : std::min(H - B, v.Height() - B);
    const double a = std::clamp(skinAlpha, 0, 255) / 255.0;
    struct Piece {
        Rect src;
        Rect dst;
        bool draw;
    };
    const Piece pieces[] = {
        // corners (only when both of their margins are set)
        {{0, 0, L, T}, {v.left, v.top, v.left + dl, v.top + dt}, L && T},
        {{W - R, 0, W, T}, {v.right - dr, v.top, v.right, v.top + dt}, R && T},
        {{0, H - B, L, H}, {v.left, v.bottom - db, v.left + dl, v.bottom}, L && B},
        {{W - R, H - B, W, H}, {v.right - dr, v.bottom - db, v.right, v.bottom}, R && B},
        // edges
        {{L, 0, srcRight, T}, {v.left + dl, v.top, v.right - dr, v.top + dt}, T != 0},
        {{L, H - B, srcRight, H}, {v.left + dl, v.bottom - db, v.right - dr, v.bottom}, B != 0},
        {{0, T, L, srcBottom}, {v.left, v.top + dt, v.left + dl, v.bottom - db}, L != 0},
        {{W - R, T, W, srcBottom}, {v.right - dr, v.top + dt, v.right, v.bottom - db}, R != 0},
        // centre
        {{L, T, srcRight, srcBottom}, {v.left + dl, v.top + dt, v.right - dr, v.bottom - db}, true},
    };
    for (const Piece& p : pieces) {
        // Margins that use up the skin or the view leave pieces without area, which are skipped.
        // With all margins zero only the centre is drawn.
        if (p.draw && !p.src.IsEmpty() && !p.dst.IsEmpty())
            DrawImageRect(cr, source.get(), p.src, p.dst, a);
    }
}

} // namespace ui
