/*
 * Cuts a source and a destination rectangle into up to nine matching pieces for the caller to draw
 * in list order. Both are divided by their own margins, so a border may have a different width on
 * each side of the copy.
 */
#include "ui/paint/nine_grid.h"

namespace ui {

std::vector<ImagePiece> NineGrid(const Rect& src, const Margins& srcMarginsIn, const Rect& dst,
                                 const Margins& dstMarginsIn, NineGridFit fit) {
    Margins sm = srcMarginsIn;
    Margins dm = dstMarginsIn;
    // Source margins are cleared along with the destination ones. Otherwise the border strips
    // would map to zero width, be dropped, and vanish from the picture. With margins 5 and 5, a
    // width of 10 is already too small.
    if (fit == NineGridFit::OnlyWhenInside) {
        if (dm.left + dm.right >= dst.Width())
            sm.left = sm.right = dm.left = dm.right = 0;
        if (dm.top + dm.bottom >= dst.Height())
            sm.top = sm.bottom = dm.top = dm.bottom = 0;
    }

    std::vector<ImagePiece> pieces;
    const auto add = [&pieces](Rect s, Rect d) {
        if (!s.IsEmpty() && !d.IsEmpty())
            pieces.push_back({s, d});
    };
    // Column and row bounds of source and destination.
    const int sx0 = src.left, sx1 = src.left + sm.left, sx2 = src.right - sm.right, sx3 = src.right;
    const int sy0 = src.top, sy1 = src.top + sm.top, sy2 = src.bottom - sm.bottom, sy3 = src.bottom;
    const int dx0 = dst.left, dx1 = dst.left + dm.left, dx2 = dst.right - dm.right, dx3 = dst.right;
    const int dy0 = dst.top, dy1 = dst.top + dm.top, dy2 = dst.bottom - dm.bottom, dy3 = dst.bottom;

    if (sm.left > 0) {
        if (sm.top > 0)
            add({sx0, sy0, sx1, sy1}, {dx0, dy0, dx1, dy1});
        if (sm.bottom > 0)
            add({sx0, sy2, sx1, sy3}, {dx0, dy2, dx1, dy3});
        add({sx0, sy1, sx1, sy2}, {dx0, dy1, dx1, dy2});
    }
    if (sm.right > 0) {
        if (sm.top > 0)
            add({sx2, sy0, sx3, sy1}, {dx2, dy0, dx3, dy1});
        if (sm.bottom > 0)
            add({sx2, sy2, sx3, sy3}, {dx2, dy2, dx3, dy3});
        add({sx2, sy1, sx3, sy2}, {dx2, dy1, dx3, dy2});
    }
    if (sm.top > 0)
        add({sx1, sy0, sx2, sy1}, {dx1, dy0, dx2, dy1});
    if (sm.bottom > 0)
        add({sx1, sy2, sx2, sy3}, {dx1, dy2, dx2, dy3});
    // With all margins zero this is the only piece: the whole source over the whole destination.
    add({sx1, sy1, sx2, sy2}, {dx1, dy1, dx2, dy2});
    return pieces;
}

} // namespace ui
