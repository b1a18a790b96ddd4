#pragma once
// Plain rectangles and regions in whole pixels, as the window layer hands them around: dirty
// regions, window rectangles, monitor work areas. Right and bottom edges are exclusive.

#include <vector>

namespace platform {

struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(Point p) const {
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }
    Rect Intersected(const Rect& other) const;
    // The smallest rectangle holding both; an empty rectangle adds nothing.
    Rect United(const Rect& other) const;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A set of pixels kept as non-overlapping rectangles.
class Region {
public:
    bool IsEmpty() const { return rects_.empty(); }
    const std::vector<Rect>& Rects() const { return rects_; }
    // The smallest rectangle holding the whole region (empty for an empty region).
    Rect Bounds() const;
    bool Contains(Point p) const;
    // Number of pixels covered.
    long long Area() const;

    void Add(const Rect& rect);
    void Subtract(const Rect& rect);
    void Clear() { rects_.clear(); }

private:
    std::vector<Rect> rects_;
};

} // namespace platform
