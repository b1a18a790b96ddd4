#pragma once
// Splitting a picture with stretch margins into the pieces drawn into a rectangle: corners keep
// their size, edges stretch along one axis, the centre along both.

#include "ui/geometry/geometry.h"

#include <vector>

namespace ui {

struct Margins {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;

    friend bool operator==(const Margins&, const Margins&) = default;
};

struct ImagePiece {
    Rect src;
    Rect dst;

    friend bool operator==(const ImagePiece&, const ImagePiece&) = default;
};

enum class NineGridFit {
    // Every margin is honoured, even when the corners overlap in a small rectangle.
    Always,
    // An axis whose two destination margins do not fit strictly inside the rectangle is not
    // split: the picture is stretched along it.
    OnlyWhenInside,
};

// The pieces, in drawing order: left column (top-left, bottom-left, left edge), right column,
// top edge, bottom edge, centre. Pieces with no area are left out.
std::vector<ImagePiece> NineGrid(const Rect& src, const Margins& srcMargins, const Rect& dst,
                                 const Margins& dstMargins, NineGridFit fit = NineGridFit::Always);

} // namespace ui
