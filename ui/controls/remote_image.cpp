/*
 * Turns picture bytes, or a file holding them, into a surface of exactly the wanted size, scaling
 * to cover the box and keeping the middle. The file version only reads the bytes, up to a limit,
 * and passes them on; a failed step gives null.
 */
#include "ui/controls/remote_image.h"

#include "platform/files.h"

#include <algorithm>

namespace ui {

BkImage DecodeImageToSize(std::string_view bytes, Size size) {
    if (size.width <= 0 || size.height <= 0)
        return nullptr;
    BkImage picture = DecodeImage(bytes, size);
    if (!picture)
        return nullptr;
    // Asked of the decoded picture, because it may differ from the size handed to the decoder.
    const Size natural = ImageSize(picture);
    if (natural == size)
        return picture;
    const Size scaled = CoverSize(natural, size);
    if (scaled.width <= 0 || scaled.height <= 0)
        return nullptr;
    BkImage result = CreateImage(size);
    if (!result)
        return nullptr;
    // A 400 by 200 picture for a 100 by 100 box scales to 200 by 100, so 50 pixels are cut from
    // the left and as many from the right.
    const int left = std::max(0, (scaled.width - size.width) / 2);
    const int top = std::max(0, (scaled.height - size.height) / 2);
    // One resampling from the picture straight into the cut-out: the scaled picture shifted so
    // that its middle lands on the box.
    cairo_t* cr = cairo_create(result.get());
    // The shift comes before the scaling so that it counts in result pixels, not picture pixels.
    cairo_translate(cr, -left, -top);
    cairo_scale(cr, static_cast<double>(scaled.width) / natural.width,
                static_cast<double>(scaled.height) / natural.height);
    cairo_set_source_surface(cr, picture.get(), 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    // Repeating the edge pixels keeps the filter from blending the borders with transparency.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, natural.width, natural.height);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(result.get());
    return result;
}

BkImage DecodeImageFileToSize(const std::wstring& path, Size size, std::uint64_t maxBytes) {
    if (path.empty() || size.width <= 0 || size.height <= 0)
        return nullptr;
    const auto bytes = platform::ReadWholeFile(path, maxBytes);
    if (!bytes)
        return nullptr;
    return DecodeImageToSize(*bytes, size);
}

} // namespace ui
