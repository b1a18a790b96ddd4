/*
 * Keeps a set of pixels as rectangles that never overlap. Adding cuts the new rectangle by each
 * stored one, and subtracting cuts each stored one by the removed rectangle, both through the same
 * splitting helper. Empty rectangles are turned away first, so the list holds only areas with
 * pixels.
 */
#include "platform/geometry.h"

#include <algorithm>

namespace platform {
namespace {

// The parts of `rect` outside `cut`: up to four bands (above, below, left, right).
void AppendDifference(const Rect& rect, const Rect& cut, std::vector<Rect>& out) {
    const Rect overlap = rect.Intersected(cut);
    if (overlap.IsEmpty()) {
        out.push_back(rect);
        return;
    }
    // The bands above and below take the full width, so the side bands span only the overlap's
    // rows and no pixel comes out twice. {0,0,10,10} cut by {2,3,5,6} gives {0,0,10,3},
    // {0,6,10,10}, {0,3,2,6} and {5,3,10,6}.
    if (rect.top < overlap.top) {
        out.push_back(Rect{rect.left, rect.top, rect.right, overlap.top});
    }
    if (overlap.bottom < rect.bottom) {
        out.push_back(Rect{rect.left, overlap.bottom, rect.right, rect.bottom});
    }
    if (rect.left < overlap.left) {
        out.push_back(Rect{rect.left, overlap.top, overlap.left, overlap.bottom});
    }
    if (overlap.right < rect.right) {
        out.push_back(Rect{overlap.right, overlap.top, rect.right, overlap.bottom});
    }
}

} // namespace

Rect Rect::Intersected(const Rect& other) const {
    Rect r{std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
           std::min(bottom, other.bottom)};
    // Rectangles that are apart or merely touch would leave crossed or equal edges; all of these
    // become the zero rectangle.
    return r.IsEmpty() ? Rect{} : r;
}

Rect Rect::United(const Rect& other) const {
    if (other.IsEmpty()) {
        return IsEmpty() ? Rect{} : *this;
    }
    if (IsEmpty()) {
        return other;
    }
    return Rect{std::min(left, other.left), std::min(top, other.top), std::max(right, other.right),
                std::max(bottom, other.bottom)};
}

Rect Region::Bounds() const {
    Rect bounds;
    for (const auto& r : rects_) {
        bounds = bounds.United(r);
    }
    return bounds;
}

bool Region::Contains(Point p) const {
    return std::any_of(rects_.begin(), rects_.end(), [&](const Rect& r) { return r.Contains(p); });
}

long long Region::Area() const {
    long long area = 0;
    for (const auto& r : rects_) {
        // Widened before multiplying: 65536 x 65536 pixels would not fit in an int.
        area += static_cast<long long>(r.Width()) * r.Height();
    }
    return area;
}

void Region::Add(const Rect& rect) {
    if (rect.IsEmpty()) {
        return;
    }
    // Keep only the new pixels, so the rectangles never overlap.
    std::vector<Rect> pieces{rect};
    for (const auto& existing : rects_) {
        std::vector<Rect> rest;
        for (const auto& piece : pieces) {
            AppendDifference(piece, existing, rest);
        }
        pieces.swap(rest);
        // Wholly covered already, so the region stays as it was.
        if (pieces.empty()) {
            return;
        }
    }
    rects_.insert(rects_.end(), pieces.begin(), pieces.end());
}

void Region::Subtract(const Rect& rect) {
    if (rect.IsEmpty()) {
        return;
    }
    std::vector<Rect> rest;
    for (const auto& existing : rects_) {
        AppendDifference(existing, rect, rest);
    }
    rects_.swap(rest);
}

} // namespace platform
