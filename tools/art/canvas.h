#pragma once
// Drawing helpers of the art generator: a canvas that draws in design pixels at any whole scale,
// rounded rectangles, soft shadows, gradients and state strips. Everything is integer-exact or
// plain cairo, so the same program on the same libraries writes the same bytes every time.

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <string>

namespace art {

struct Color {
    double r = 0, g = 0, b = 0, a = 1;
};

// 0xRRGGBB with an opacity.
Color Rgb(std::uint32_t rgb, double alpha = 1.0);

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    Box Inset(double dx, double dy) const { return {x + dx, y + dy, w - 2 * dx, h - 2 * dy}; }
    double CenterX() const { return x + w / 2; }
    double CenterY() const { return y + h / 2; }
};

// An ARGB image of `width` x `height` design pixels drawn at `scale` device pixels each; the
// cairo context works in design pixels.
class Canvas {
public:
    Canvas(int width, int height, int scale);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    int Scale() const { return scale_; }
    // False (after saying why) when the file cannot be written.
    bool WritePng(const std::string& path) const;

private:
    int width_, height_, scale_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

void SetColor(cairo_t* cr, Color c);
// Path of a rectangle with round corners; radii larger than half a side are reduced.
void RoundedRect(cairo_t* cr, Box box, double radius);
void FillRoundedRect(cairo_t* cr, Box box, double radius, Color color);
// A 1-px line inside the edge of `box` (so it stays crisp at whole coordinates).
void StrokeRoundedRect(cairo_t* cr, Box box, double radius, Color color, double width = 1.0);
// Vertical gradient from `top` to `bottom` over the rounded box.
void FillRoundedRectGradient(cairo_t* cr, Box box, double radius, Color top, Color bottom);

// A soft shadow of a rounded box: the shape, moved by (dx, dy), blurred by `blur` design pixels
// (three box-blur passes, close to a Gaussian) and painted in `color`.
void DrawShadow(Canvas& canvas, Box box, double radius, double blur, double dx, double dy,
                Color color);

// Draws `states` pictures side by side, each `stateWidth` design pixels wide; `draw` gets the
// state index with the origin moved to that picture.
void DrawStrip(cairo_t* cr, int stateWidth, int states, const std::function<void(int)>& draw);

// A line in a glyph: round caps and joins.
void StrokeGlyph(cairo_t* cr, Color color, double width);

} // namespace art
