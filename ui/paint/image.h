#pragma once
// Decoded images: premultiplied ARGB32 cairo surfaces, shared by the pool and the skins that draw
// them. Decoding (PNG, JPEG, BMP) goes through gdk-pixbuf and is kept inside image.cpp.

#include "ui/geometry/geometry.h"

#include <cairo.h>

#include <memory>
#include <string_view>

namespace ui {

using BkImage = std::shared_ptr<cairo_surface_t>;

// Takes ownership of `surface` (null stays null).
BkImage AdoptSurface(cairo_surface_t* surface);

// A new transparent image of that size; null for an empty size.
BkImage CreateImage(Size size);

// Decodes PNG, JPEG or BMP bytes; null when they are none of these or are broken.
BkImage DecodeImage(std::string_view bytes);

Size ImageSize(const BkImage& image);

// The part `src` of `image` as an image of its own (clipped to the image).
BkImage CopyImageRect(const BkImage& image, const Rect& src);

// The image turned by one of the eight rotate-flip kinds (0 none, 1 90 deg, 2 180 deg, 3 270 deg,
// clockwise; 4 to 7 the same followed by a left-right mirror).
BkImage RotateFlipImage(const BkImage& image, int kind);

// Draws the part `src` of `image` into `dst`, stretched with bilinear filtering when the sizes
// differ, with `alpha` (0..1) applied. Pixels outside `src` never bleed in at the edges.
void DrawImageRect(cairo_t* cr, cairo_surface_t* image, const Rect& src, const Rect& dst,
                   double alpha = 1.0);

} // namespace ui
