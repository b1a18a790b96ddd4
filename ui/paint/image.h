#pragma once
// Decoded images: premultiplied ARGB32 cairo surfaces, shared by the pool and the skins that draw
// them. Decoding (PNG, JPEG, BMP) goes through gdk-pixbuf and is kept inside image.cpp: every
// picture the program shows, built in or read from a file or the network, is decoded there.

#include "ui/geometry/geometry.h"

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace ui {

using BkImage = std::shared_ptr<cairo_surface_t>;

// Takes ownership of `surface` (null stays null).
BkImage AdoptSurface(cairo_surface_t* surface);

// A new transparent image of that size; null for an empty size.
BkImage CreateImage(Size size);

// The most pixels a decoded picture may have (as many as 4096 x 4096). A few kilobytes of PNG can
// declare gigabytes of pixels, so a picture is measured from its header and refused before any
// pixel memory is taken.
inline constexpr std::int64_t kMaxImagePixels = std::int64_t{4096} * 4096;

// Decodes PNG, JPEG or BMP bytes; null when they are none of these, are broken, or declare more
// than kMaxImagePixels. With a non-empty `cover`, a picture larger than needed comes out already
// scaled down to CoverSize(its size, cover): a small box never keeps a large picture (and a JPEG
// is decoded at the smaller size in the first place).
BkImage DecodeImage(std::string_view bytes, Size cover = {});

// The box a picture of size `picture` is scaled to so that it covers `box` (both sides truncated).
Size CoverSize(Size picture, Size box);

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
