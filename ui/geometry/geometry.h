#pragma once
// Value types of the view library: points, sizes and rectangles in pixels of the host window.
// A Rect keeps its four edges (right and bottom exclusive), as layouts and hit tests think in
// edges.

#include <algorithm>
#include <climits>
#include <cstdint>

namespace ui {

// Sums and differences of coordinates stop at the ends of int instead of wrapping around: a view
// placed or sized far out by its layout stays far out, on the side it was put.
inline int SaturatedSum(int a, int b) {
    return static_cast<int>(std::clamp<std::int64_t>(std::int64_t{a} + b, INT_MIN, INT_MAX));
}
inline int SaturatedDifference(int a, int b) {
    return static_cast<int>(std::clamp<std::int64_t>(std::int64_t{a} - b, INT_MIN, INT_MAX));
}

struct Point {
    int x = 0;
    int y = 0;

    friend bool operator==(const Point&, const Point&) = default;
    Point Translated(int dx, int dy) const { return {SaturatedSum(x, dx), SaturatedSum(y, dy)}; }
};

struct Size {
    int width = 0;
    int height = 0;

    friend bool operator==(const Size&, const Size&) = default;
    bool IsEmpty() const { return width <= 0 || height <= 0; }
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    static Rect FromOriginSize(Point origin, Size size) {
        return {origin.x, origin.y, SaturatedSum(origin.x, size.width),
                SaturatedSum(origin.y, size.height)};
    }

    friend bool operator==(const Rect&, const Rect&) = default;

    int Width() const { return SaturatedDifference(right, left); }
    int Height() const { return SaturatedDifference(bottom, top); }
    Size GetSize() const { return {Width(), Height()}; }
    Point Origin() const { return {left, top}; }
    bool IsEmpty() const { return right <= left || bottom <= top; }

    bool Contains(Point p) const {
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }

    bool Intersects(const Rect& other) const {
        return !IsEmpty() && !other.IsEmpty() && left < other.right && other.left < right &&
               top < other.bottom && other.top < bottom;
    }

    // The common part; an empty rectangle at (0, 0) when they do not meet.
    Rect Intersected(const Rect& other) const {
        if (!Intersects(other))
            return {};
        return {std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
                std::min(bottom, other.bottom)};
    }

    // The smallest rectangle holding both; an empty side does not count.
    Rect United(const Rect& other) const {
        if (IsEmpty())
            return other;
        if (other.IsEmpty())
            return *this;
        return {std::min(left, other.left), std::min(top, other.top), std::max(right, other.right),
                std::max(bottom, other.bottom)};
    }

    Rect Translated(int dx, int dy) const {
        return {SaturatedSum(left, dx), SaturatedSum(top, dy), SaturatedSum(right, dx),
                SaturatedSum(bottom, dy)};
    }

    // Moves every edge inwards (negative values grow the rectangle).
    Rect Shrunken(int dx, int dy) const {
        return {SaturatedSum(left, dx), SaturatedSum(top, dy), SaturatedDifference(right, dx),
                SaturatedDifference(bottom, dy)};
    }

    Rect MovedTo(Point origin) const { return FromOriginSize(origin, GetSize()); }
};

} // namespace ui
