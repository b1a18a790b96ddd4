/*
 * Draws shapes with cairo in design pixels and writes the result as a PNG. A Canvas owns the
 * surface and a context already scaled to device pixels; the shape helpers lay a path on that
 * context, then fill or stroke it, which uses the path up. They leave colour and line settings
 * changed on the context, while DrawShadow and DrawStrip save and restore them. DrawShadow alone
 * works on raw device pixels, so it takes the Canvas for its size and scale. Later drawing covers
 * earlier drawing, so a shadow goes before its shape.
 */
#include "canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace art {

// The bytes become fractions of one: 0x3D7CF5 gives 61, 124 and 245 over 255. Colour is not
// premultiplied by alpha, as cairo_set_source_rgba expects.
Color Rgb(std::uint32_t rgb, double alpha) {
    return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha};
}

// Members initialise in declaration order, so surface_ must stay declared before cr_. Cairo
// reports a failed creation through an error status, not a null pointer, so it shows up only in
// WritePng.
Canvas::Canvas(int width, int height, int scale)
    : width_(width), height_(height), scale_(scale),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale)),
      cr_(cairo_create(surface_)) {
    cairo_scale(cr_, scale, scale);
}

// Drops the references taken in the constructor; copying is deleted because a copy would drop them
// a second time.
Canvas::~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

// Does not create folders; the caller makes the parent folder first.
bool Canvas::WritePng(const std::string& path) const {
    cairo_surface_flush(surface_);
    const cairo_status_t status = cairo_surface_write_to_png(surface_, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), cairo_status_to_string(status));
        return false;
    }
    return true;
}

void SetColor(cairo_t* cr, Color c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

void RoundedRect(cairo_t* cr, Box box, double radius) {
    // For a 96 x 2 box the radius is at most 1. The lower bound of 0 catches StrokeRoundedRect
    // passing a negative radius when the line is thicker than twice the corner.
    const double r = std::max(0.0, std::min({radius, box.w / 2, box.h / 2}));
    const double right = box.x + box.w, bottom = box.y + box.h;
    // Starts afresh so that no line is drawn from an earlier point. Cairo itself joins the four
    // arcs with the straight sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - r, box.y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, right - r, bottom - r, r, 0, M_PI / 2);
    cairo_arc(cr, box.x + r, bottom - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, box.x + r, box.y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void FillRoundedRect(cairo_t* cr, Box box, double radius, Color color) {
    RoundedRect(cr, box, radius);
    SetColor(cr, color);
    cairo_fill(cr);
}

void StrokeRoundedRect(cairo_t* cr, Box box, double radius, Color color, double width) {
    // The stroke is centred on its path: at width 1 and radius 8 the path runs 0.5 inside with
    // radius 7.5, so the line covers exactly the outermost pixel.
    RoundedRect(cr, box.Inset(width / 2, width / 2), radius - width / 2);
    SetColor(cr, color);
    cairo_set_line_width(cr, width);
    cairo_stroke(cr);
}

void FillRoundedRectGradient(cairo_t* cr, Box box, double radius, Color top, Color bottom) {
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, box.y, 0, box.y + box.h);
    cairo_pattern_add_color_stop_rgba(gradient, 0, top.r, top.g, top.b, top.a);
    cairo_pattern_add_color_stop_rgba(gradient, 1, bottom.r, bottom.g, bottom.b, bottom.a);
    RoundedRect(cr, box, radius);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    // The context holds its own reference to the pattern, so only ours is released here.
    cairo_pattern_destroy(gradient);
}

namespace {

// One box-blur pass along rows (`horizontal`) or columns of an 8-bit mask, radius `r` pixels.
void BoxBlurPass(std::vector<int>& pixels, int width, int height, int r, bool horizontal) {
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    const int window = 2 * r + 1;
    std::vector<int> line(length);
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> int& {
            return horizontal ? pixels[l * width + i] : pixels[i * width + l];
        };
        // Averages must read unblurred values, and at(i) is overwritten as the window moves on.
        for (int i = 0; i < length; ++i)
            line[i] = at(i);
        int sum = 0;
        for (int i = -r; i <= r; ++i)
            sum += (i >= 0 && i < length) ? line[i] : 0;
        for (int i = 0; i < length; ++i) {
            at(i) = (sum + window / 2) / window;
            const int leaving = i - r, entering = i + r + 1;
            sum -= (leaving >= 0) ? line[leaving] : 0;
            sum += (entering < length) ? line[entering] : 0;
        }
    }
}

} // namespace

void DrawShadow(Canvas& canvas, Box box, double radius, double blur, double dx, double dy,
                Color color) {
    const int scale = canvas.Scale();
    const int width = canvas.Width() * scale, height = canvas.Height() * scale;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    cairo_t* mcr = cairo_create(mask);
    cairo_scale(mcr, scale, scale);
    RoundedRect(mcr, {box.x + dx, box.y + dy, box.w, box.h}, radius);
    cairo_set_source_rgba(mcr, 0, 0, 0, 1);
    cairo_fill(mcr);
    cairo_destroy(mcr);
    cairo_surface_flush(mask);

    unsigned char* data = cairo_image_surface_get_data(mask);
    // Rows may be padded, so the stride can exceed the width and must be used for indexing.
    const int stride = cairo_image_surface_get_stride(mask);
    std::vector<int> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[y * width + x] = data[y * stride + x];
    // Three passes of a third of the blur each come close to a Gaussian of that reach.
    const int r = std::max(1, static_cast<int>(std::lround(blur * scale / 3.0)));
    // A blur of 16 at scale 2 gives r = 11, so the shadow spreads up to 33 device pixels; whatever
    // passes the canvas edge is lost.
    for (int pass = 0; pass < 3; ++pass) {
        BoxBlurPass(pixels, width, height, r, true);
        BoxBlurPass(pixels, width, height, r, false);
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            data[y * stride + x] = static_cast<unsigned char>(pixels[y * width + x]);
    // Cairo must be told that the pixels were changed behind its back before the mask is used.
    cairo_surface_mark_dirty(mask);

    cairo_t* cr = canvas.cr();
    cairo_save(cr);
    // The mask is already in device pixels; under the canvas scale it would be enlarged again.
    cairo_identity_matrix(cr);
    SetColor(cr, color);
    cairo_mask_surface(cr, mask, 0, 0);
    cairo_restore(cr);
    cairo_surface_destroy(mask);
}

void DrawStrip(cairo_t* cr, int stateWidth, int states, const std::function<void(int)>& draw) {
    for (int state = 0; state < states; ++state) {
        cairo_save(cr);
        // State 2 at width 24 is clipped to x 48 to 72, so it cannot spill into its neighbours;
        // the huge height leaves the vertical open. The clip uses the current path, so none may be
        // pending on entry.
        cairo_rectangle(cr, state * stateWidth, 0, stateWidth, 1e6);
        cairo_clip(cr);
        cairo_translate(cr, state * stateWidth, 0);
        draw(state);
        cairo_restore(cr);
    }
}

void StrokeGlyph(cairo_t* cr, Color color, double width) {
    SetColor(cr, color);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

} // namespace art
