#pragma once
// Back-end-internal: uploading a window's pixels to the display server (apart from the window
// code, so the X headers' macros stay out of it).

#include <cairo.h>

#include <cstdint>

namespace platform::gtk {

// Copies a rectangle of a premultiplied ARGB buffer (width x height, stride bytes a row) into the
// X pixmap behind target, at the same place, with one image request over the connection. Cairo
// would stage the pixels in a shared memory pool it keeps for the life of the display: megabytes
// that idle between paints. False when target is not a pixmap a straight copy fits; then the
// caller paints with cairo.
bool PutPixels(cairo_surface_t* target, const std::uint32_t* pixels, int width, int height,
               int stride, int left, int top, int wide, int high);

} // namespace platform::gtk
