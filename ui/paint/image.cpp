/*
 * Turns encoded pictures into premultiplied ARGB32 cairo surfaces, and copies, turns and draws
 * them. DecodeImage picks a loader from the leading bytes, lets OnSizePrepared judge the declared
 * size while the data goes in, and hands the finished pixbuf to FromPixbuf, which fills a surface
 * made by CreateImage. Surfaces are reference counted through BkImage and may have several
 * holders, so pixels are written only into a surface just created. A failure comes back as a null
 * image, which the other functions accept.
 */
#include "ui/paint/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstring>

namespace ui {

BkImage AdoptSurface(cairo_surface_t* surface) {
    if (!surface)
        return nullptr;
    // cairo reports a failed creation through an error surface rather than a null pointer, so the
    // status has to be read. The error surface is released here and callers need only test for
    // null.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return BkImage(surface, cairo_surface_destroy);
}

BkImage CreateImage(Size size) {
    if (size.IsEmpty())
        return nullptr;
    return AdoptSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height));
}

namespace {

// gdk-pixbuf gives straight RGB(A) bytes; cairo wants premultiplied native-endian ARGB words.
BkImage FromPixbuf(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4))
        return nullptr;
    BkImage image = CreateImage({width, height});
    if (!image)
        return nullptr;
    // cairo wants a flush before its pixel memory is touched directly and a mark_dirty after the
    // writes, or it may go on using stale contents.
    cairo_surface_flush(image.get());
    const int srcStride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    unsigned char* dst = cairo_image_surface_get_data(image.get());
    const int dstStride = cairo_image_surface_get_stride(image.get());
    for (int y = 0; y < height; ++y) {
        // Rows are found through the strides, since a row may end in padding, and in ptrdiff_t so
        // that the byte offset is not computed in int.
        const guchar* in = src + static_cast<std::ptrdiff_t>(y) * srcStride;
        auto* out =
            reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstStride);
        for (int x = 0; x < width; ++x, in += channels) {
            const std::uint32_t a = alpha ? in[3] : 255;
            // Adding 127 rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 =
            // 100. At alpha 255 the channel is unchanged, at alpha 0 it becomes 0.
            const std::uint32_t r = (in[0] * a + 127) / 255;
            const std::uint32_t g = (in[1] * a + 127) / 255;
            const std::uint32_t b = (in[2] * a + 127) / 255;
            out[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(image.get());
    return image;
}

// The decoder for bytes that start like one of the kinds we show; null for anything else, so
// that no other format's loader ever sees outside bytes.
const char* PictureType(std::string_view bytes) {
    // For short input substr just returns fewer bytes, so an empty or cut-off view matches none of
    // the kinds.
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return "png";
    if (bytes.substr(0, 3) == "\xFF\xD8\xFF")
        return "jpeg";
    if (bytes.substr(0, 2) == "BM")
        return "bmp";
    return nullptr;
}

// The product is taken in 64 bits because 65536 x 65536 does not fit an int. A picture of 8192 x
// 2048 is exactly at the limit and passes.
bool WithinBudget(int width, int height) {
    return width > 0 && height > 0 && std::int64_t{width} * height <= kMaxImagePixels;
}

// Sees the picture's size once its header is read, before the loader takes memory for pixels.
struct SizeGate {
    Size cover;
    // Stays false when the loader never reports a size, and DecodeImage then returns null.
    bool accepted = false;
};

void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* gate = static_cast<SizeGate*>(data);
    if (!WithinBudget(width, height)) {
        // Asking for no pixels at all makes the loader give up here.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    gate->accepted = true;
    const Size scaled = CoverSize({width, height}, gate->cover);
    // The loader is only ever asked to shrink. An empty cover makes CoverSize return an empty
    // size, and the picture keeps its own.
    if (!scaled.IsEmpty() && scaled.width <= width && scaled.height <= height &&
        scaled != Size{width, height})
        gdk_pixbuf_loader_set_size(loader, scaled.width, scaled.height);
}

} // namespace

Size CoverSize(Size picture, Size box) {
    if (picture.width <= 0 || picture.height <= 0 || box.width <= 0 || box.height <= 0)
        return {};
    // The wider of the two decides which side of the box the picture fills exactly.
    const double ratio = static_cast<double>(picture.width) / picture.height;
    const double boxRatio = static_cast<double>(box.width) / box.height;
    // A 400 x 200 picture has ratio 2 against 1 for a 100 x 100 box, so the height is matched and
    // the result is 200 x 100. A 100 x 200 picture takes the other branch and stays 100 x 200.
    // Nearly equal ratios also go there.
    if (ratio - boxRatio > 0.00001)
        return {static_cast<int>(ratio * box.height), box.height};
    return {box.width, static_cast<int>(box.width / ratio)};
}

BkImage DecodeImage(std::string_view bytes, Size cover) {
    const char* type = PictureType(bytes);
    if (!type)
        return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
    if (!loader)
        return nullptr;
    // The signal handler gets the address of this local, so the loader must not outlive the
    // function.
    SizeGate gate{cover};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &gate);
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // The loader is closed even after a failed write, as gdk-pixbuf requires before the last
    // unref. Closing also completes the decoding, so the pixbuf is fetched only afterwards.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    BkImage image;
    // The decoded size is measured again before a surface is made for it. The pixbuf belongs to
    // the loader, so it is converted before the unref.
    if (written && closed && gate.accepted)
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
            if (WithinBudget(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)))
                image = FromPixbuf(pixbuf);
    g_object_unref(loader);
    return image;
}

Size ImageSize(const BkImage& image) {
    if (!image)
        return {};
    return {cairo_image_surface_get_width(image.get()),
            cairo_image_surface_get_height(image.get())};
}

BkImage CopyImageRect(const BkImage& image, const Rect& src) {
    const Rect part = src.Intersected(Rect::FromOriginSize({}, ImageSize(image)));
    BkImage copy = CreateImage(part.GetSize());
    if (!copy)
        return nullptr;
    cairo_t* cr = cairo_create(copy.get());
    // SOURCE replaces the new image's pixels, alpha included, instead of blending. The negative
    // offset below puts the pixel at (part.left, part.top) on (0, 0).
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, image.get(), -part.left, -part.top);
    cairo_paint(cr);
    cairo_destroy(cr);
    return copy;
}

BkImage RotateFlipImage(const BkImage& image, int kind) {
    // Kind 0, a kind outside 0..7 or a null image gives back the same shared pointer, not a copy.
    if (!image || kind <= 0 || kind > 7)
        return image;
    const Size in = ImageSize(image);
    // Kind 5 means 5 & 3 = 1 quarter turn plus the mirror. Odd turns swap the sides, so a 3 x 2
    // picture becomes 2 x 3.
    const int quarterTurns = kind & 3;
    const bool mirror = kind >= 4;
    const bool swap = quarterTurns % 2 == 1;
    BkImage turned = CreateImage(swap ? Size{in.height, in.width} : in);
    if (!turned)
        return nullptr;
    const Size out = ImageSize(turned);
    cairo_surface_flush(image.get());
    cairo_surface_flush(turned.get());
    const unsigned char* src = cairo_image_surface_get_data(image.get());
    const int srcStride = cairo_image_surface_get_stride(image.get());
    unsigned char* dst = cairo_image_surface_get_data(turned.get());
    const int dstStride = cairo_image_surface_get_stride(turned.get());
    // Going over the output and looking up each input pixel leaves no gaps. In a clockwise turn of
    // a 3 x 2 picture, output (0, 0) reads input (0, 1), the bottom-left pixel.
    for (int oy = 0; oy < out.height; ++oy) {
        auto* row =
            reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(oy) * dstStride);
        for (int ox = 0; ox < out.width; ++ox) {
            // The mirror comes after the turn, so undo it first.
            const int tx = mirror ? out.width - 1 - ox : ox;
            int sx = tx;
            int sy = oy;
            switch (quarterTurns) {
            case 1: // clockwise quarter turn
                sx = oy;
                sy = in.height - 1 - tx;
                break;
            case 2:
                sx = in.width - 1 - tx;
                sy = in.height - 1 - oy;
                break;
            case 3:
                sx = in.width - 1 - oy;
                sy = tx;
                break;
            default:
                break;
            }
            row[ox] = reinterpret_cast<const std::uint32_t*>(src + static_cast<std::ptrdiff_t>(sy) *
                                                                       srcStride)[sx];
        }
    }
    cairo_surface_mark_dirty(turned.get());
    return turned;
}

void DrawImageRect(cairo_t* cr, cairo_surface_t* image, const Rect& src, const Rect& dst,
                   double alpha) {
    if (!image || src.IsEmpty() || dst.IsEmpty() || alpha <= 0)
        return;
    cairo_save(cr);
    cairo_rectangle(cr, dst.left, dst.top, dst.Width(), dst.Height());
    cairo_clip(cr);
    // A sub-surface with padded edges keeps neighbouring pixels (other state pictures, the other
    // side of a nine-grid margin) out of the filtered edge.
    cairo_surface_t* part =
        cairo_surface_create_for_rectangle(image, src.left, src.top, src.Width(), src.Height());
    // Translating before scaling puts the part's origin on the corner of dst; in the other order
    // the offset would be scaled too.
    cairo_translate(cr, dst.left, dst.top);
    cairo_scale(cr, static_cast<double>(dst.Width()) / src.Width(),
                static_cast<double>(dst.Height()) / src.Height());
    cairo_set_source_surface(cr, part, 0, 0);
    // Extend and filter belong to the pattern cairo has just made for this source, so they can be
    // set only now.
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    const bool sameSize = dst.Width() == src.Width() && dst.Height() == src.Height();
    cairo_pattern_set_filter(pattern, sameSize ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    if (alpha >= 1.0)
        cairo_paint(cr);
    else
        cairo_paint_with_alpha(cr, alpha);
    cairo_surface_destroy(part);
    cairo_restore(cr);
}

} // namespace ui
