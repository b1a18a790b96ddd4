// The painting libraries as the Windows build links them: pango lays out Chinese text in a CJK
// face that pango-win32 finds among the system's fonts, cairo draws it into an ARGB32 image, and
// gdk-pixbuf decodes a PNG with its built-in loaders. Everything runs on the main thread: static
// GLib keeps per-thread data that only the thread's own exit would free.
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kCjkFamily = "WenQuanYi Micro Hei";

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using FontDescription = std::unique_ptr<PangoFontDescription,
                                        Deleter<PangoFontDescription, pango_font_description_free>>;
void Unref(void* object) {
    g_object_unref(object);
}
template <typename T> using GObjectPtr = std::unique_ptr<T, Deleter<void, Unref>>;

struct Argb {
    int a, r, g, b;
};

Argb PixelAt(cairo_surface_t* surface, int x, int y) {
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
    return {int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
}

TEST(Painting, ChineseTextIsDrawnInsideItsLogicalRectInACjkFace) {
    const int width = 400, height = 120, left = 20, top = 30;
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    ASSERT_EQ(cairo_surface_status(surface.get()), CAIRO_STATUS_SUCCESS);
    Cairo cr(cairo_create(surface.get()));
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
    cairo_paint(cr.get());

    GObjectPtr<PangoLayout> layout(pango_cairo_create_layout(cr.get()));
    FontDescription font(pango_font_description_from_string(kCjkFamily));
    pango_font_description_set_absolute_size(font.get(), 24 * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), "部署本地大模型", -1);

    // The face pango chose is the one asked for, and it has every character (no boxes).
    GObjectPtr<PangoFont> loaded(
        pango_context_load_font(pango_layout_get_context(layout.get()), font.get()));
    ASSERT_NE(loaded, nullptr);
    FontDescription chosen(pango_font_describe(loaded.get()));
    EXPECT_STREQ(pango_font_description_get_family(chosen.get()), kCjkFamily);
    EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout.get()), 0);

    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
    EXPECT_GT(logical.width, 7 * 18); // seven glyphs of about the em size each
    EXPECT_LT(logical.width, width - left);
    EXPECT_GE(logical.height, 24);

    cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
    cairo_move_to(cr.get(), left, top);
    pango_cairo_show_layout(cr.get(), layout.get());
    cairo_surface_flush(surface.get());

    // Dark pixels inside the logical rect, in each seventh of it (every glyph was drawn), and
    // nothing outside it but the opaque white background.
    std::vector<int> dark_per_glyph(7, 0);
    int outside = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Argb p = PixelAt(surface.get(), x, y);
            bool background = p.a == 255 && p.r == 255 && p.g == 255 && p.b == 255;
            bool inside = x >= left + logical.x && x < left + logical.x + logical.width &&
                          y >= top + logical.y && y < top + logical.y + logical.height;
            if (!inside) {
                outside += background ? 0 : 1;
            } else if (p.a == 255 && p.r < 128) {
                int glyph = (x - left - logical.x) * 7 / logical.width;
                ++dark_per_glyph[glyph];
            }
        }
    }
    EXPECT_EQ(outside, 0);
    for (int i = 0; i < 7; ++i) {
        EXPECT_GT(dark_per_glyph[i], 20) << "glyph " << i;
    }
}

// A 3x2 RGBA PNG: red, green, blue / white at half alpha, fully clear, #123456 at alpha 200.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x9d,
    0x74, 0x66, 0x1a, 0x00, 0x00, 0x00, 0x1c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xcf, 0xc0, 0xf0, 0x1f, 0x0c, 0x19, 0xfe, 0x03, 0xc9, 0xff, 0xff, 0x1b, 0x18, 0x80, 0x40,
    0xc8, 0x24, 0xec, 0x04, 0x00, 0x99, 0x5f, 0x0a, 0xdc, 0x55, 0xe9, 0x8f, 0xd9, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(Painting, GdkPixbufDecodesAPngWithItsBuiltInLoader) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader.get(), kPng, sizeof kPng, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader.get(), &error)) << (error ? error->message : "");
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "png");
    g_free(name);

    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    ASSERT_NE(pixbuf, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 3);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 2);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int expected[2][3][4] = {{{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}},
                                   {{255, 255, 255, 128}, {0, 0, 0, 0}, {18, 52, 86, 200}}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(pixels[y * stride + x * 4 + c], expected[y][x][c])
                    << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

TEST(Painting, GdkPixbufHasThePngAndJpegLoadersBuiltIn) {
    std::vector<std::string> names;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
        gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
        names.emplace_back(name);
        g_free(name);
    }
    g_slist_free(formats);
    EXPECT_NE(std::find(names.begin(), names.end(), "png"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "jpeg"), names.end());
}

} // namespace
