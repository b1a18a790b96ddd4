/*
 * Gives drawing tests a cairo canvas to paint on and ways to judge the result. A test draws
 * through the canvas's context or fills it with plain colours, then probes single pixels, scans
 * the whole surface for ink, or takes the picture as PNG bytes. The probes and scans go through
 * one pixel reader, which flushes cairo and undoes the premultiplied alpha, so components compare
 * directly with a ui::Colour. There is no bounds check, so coordinates must lie on the surface.
 */
#pragma once
// Small helpers of the drawing tests: images made with cairo in the test, PNG bytes of them, and
// pixel probes of rendered surfaces.

#include "ui/paint/image.h"
#include "ui/paint/value_formats.h"

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace painttest {

struct Pixel {
    int a, r, g, b; // straight (not premultiplied) components
};

inline Pixel At(cairo_surface_t* surface, int x, int y) {
    // cairo may still hold back drawing; direct access to the pixel memory needs it written out
    // first.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
    const int a = v >> 24;
    // Adding a / 2 rounds to nearest: 64 stored at alpha 128 gives (64 * 255 + 64) / 128 = 128.
    // Alpha 0 has no colour to recover and would divide by zero.
    const auto straight = [a](int c) { return a == 0 ? 0 : (c * 255 + a / 2) / a; };
    return {a, straight((v >> 16) & 0xFF), straight((v >> 8) & 0xFF), straight(v & 0xFF)};
}

// True when the pixel is opaque-ish and close to the colour (each component within `slack`).
inline bool Near(const Pixel& p, ui::Colour c, int slack = 8, int minAlpha = 250) {
    // Alpha is tested too, since a faint pixel can have the right straight colour and still be
    // nearly invisible.
    return p.a >= minAlpha && std::abs(p.r - ui::ColourRed(c)) <= slack &&
           std::abs(p.g - ui::ColourGreen(c)) <= slack &&
           std::abs(p.b - ui::ColourBlue(c)) <= slack;
}

// A canvas with its own cairo context, freed with it.
class Canvas {
public:
    Canvas(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
          cr_(cairo_create(surface_)) {}
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    // A copy would release the same surface and context a second time.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // This pointer and the surface below are lent; the canvas releases them, so callers must not.
    cairo_t* cr() const { return cr_; }
    cairo_surface_t* surface() const { return surface_; }
    Pixel at(int x, int y) const { return At(surface_, x, y); }
    void Fill(ui::Colour c, double alpha = 1.0) {
        cairo_save(cr_);
        // SOURCE replaces pixels together with their alpha, so a translucent fill does not blend
        // with what was there. Save and restore keep operator and colour out of later drawing.
        cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr_, ui::ColourRed(c) / 255.0, ui::ColourGreen(c) / 255.0,
                              ui::ColourBlue(c) / 255.0, alpha);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }
    void FillRect(int x, int y, int w, int h, ui::Colour c) {
        cairo_save(cr_);
        cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
        // Without an alpha argument the rectangle is opaque, unlike Fill.
        cairo_set_source_rgb(cr_, ui::ColourRed(c) / 255.0, ui::ColourGreen(c) / 255.0,
                             ui::ColourBlue(c) / 255.0);
        cairo_rectangle(cr_, x, y, w, h);
        cairo_fill(cr_);
        cairo_restore(cr_);
    }
    // Every pixel whose alpha is above `minAlpha` lies inside `rect`.
    bool InkInside(int left, int top, int right, int bottom, int minAlpha = 0) const {
        // Right and bottom are exclusive, as in the ui rectangles. A blank canvas passes, so pair
        // this with InkCount when something must have been drawn.
        const int w = cairo_image_surface_get_width(surface_);
        const int h = cairo_image_surface_get_height(surface_);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (At(surface_, x, y).a > minAlpha &&
                    (x < left || x >= right || y < top || y >= bottom))
                    return false;
        return true;
    }
    // With the default of 0 even the faintest antialiased edge pixel counts.
    int InkCount(int minAlpha = 0) const {
        int count = 0;
        const int w = cairo_image_surface_get_width(surface_);
        const int h = cairo_image_surface_get_height(surface_);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                count += At(surface_, x, y).a > minAlpha;
        return count;
    }
    int MaxAlpha() const {
        // Stays 0 for a blank canvas.
        int best = 0;
        const int w = cairo_image_surface_get_width(surface_);
        const int h = cairo_image_surface_get_height(surface_);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                best = std::max(best, At(surface_, x, y).a);
        return best;
    }
    void WritePng(const std::string& path) const {
        cairo_surface_write_to_png(surface_, path.c_str());
    }
    std::string PngBytes() const {
        std::string bytes;
        // cairo delivers the file in several chunks, so the callback appends. It has to be a plain
        // C function, so the lambda captures nothing and the string travels through the closure
        // pointer.
        cairo_surface_write_to_png_stream(
            surface_,
            [](void* closure, const unsigned char* data, unsigned int length) {
                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data),
                                                           length);
                return CAIRO_STATUS_SUCCESS;
            },
            &bytes);
        return bytes;
    }

private:
    // Must stay declared before the context: members are initialised in this order, and the
    // context is created from the surface.
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Writes a canvas as "<folder>/<name>".
inline void SavePng(const Canvas& canvas, const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps line-end bytes in the PNG unchanged on platforms that translate them.
    std::ofstream(file, std::ios::binary) << canvas.PngBytes();
}

} // namespace painttest
