/*
 * Sends part of a pixel buffer straight to the X drawable behind a cairo surface, wrapping the
 * caller's memory in an XImage on the stack. Every false return comes before anything is drawn, so
 * the caller can still paint the area another way.
 */
#include "platform/linux/x11_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>

namespace platform::gtk {

bool PutPixels(cairo_surface_t* target, const std::uint32_t* pixels, int width, int height,
               int stride, int left, int top, int wide, int high) {
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_XLIB) {
        return false;
    }
    Display* display = cairo_xlib_surface_get_display(target);
    Visual* visual = cairo_xlib_surface_get_visual(target);
    const int depth = cairo_xlib_surface_get_depth(target);
    // The buffer is sent unconverted, so the visual must keep red, green and blue where a
    // 0xAARRGGBB word has them.
    if (display == nullptr || visual == nullptr || (depth != 24 && depth != 32) ||
        visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
        return false;
    }
    XImage image{};
    image.width = width;
    image.height = height;
    image.format = ZPixmap;
    image.data = reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels));
    // Finds the host's byte order, since the pixels are native 32-bit words.
    const std::uint32_t probe = 1;
    const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    image.byte_order = little ? LSBFirst : MSBFirst;
    image.bitmap_unit = 32;
    image.bitmap_bit_order = image.byte_order;
    image.bitmap_pad = 32;
    image.depth = depth;
    image.bytes_per_line = stride;
    image.bits_per_pixel = 32;
    image.red_mask = visual->red_mask;
    image.green_mask = visual->green_mask;
    image.blue_mask = visual->blue_mask;
    // Fills in the image's function table and checks its fields; needed because the struct was not
    // made by XCreateImage.
    if (XInitImage(&image) == 0) {
        return false;
    }
    const Drawable drawable = cairo_xlib_surface_get_drawable(target);
    // Cairo's pending drawing must land before the direct write, and mark_dirty afterwards tells
    // cairo that the contents changed behind its back.
    cairo_surface_flush(target);
    GC gc = XCreateGC(display, drawable, 0, nullptr);
    XPutImage(display, drawable, gc, &image, left, top, left, top, wide, high);
    XFreeGC(display, gc);
    cairo_surface_mark_dirty(target);
    return true;
}

} // namespace platform::gtk
