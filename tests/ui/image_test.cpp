// The picture decoder every image of the program goes through: which bytes it takes, the pixel
// budget it holds outside pictures to, and decoding straight to the size a box needs.

#include "ui/paint/image.h"

#include "common/huge_png.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace ui;

// The process's peak resident size in kB, reset first when asked; nothing where it cannot be had.
std::optional<long> PeakResident(bool reset = false) {
    if (reset) {
        std::ofstream clear("/proc/self/clear_refs");
        if (!(clear << "5" << std::flush))
            return std::nullopt;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return std::nullopt;
}

// A 6 x 4 picture saved by gdk-pixbuf in another format.
std::string Saved(const char* type) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 6, 4);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    std::string bytes;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr))
        bytes.assign(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

// A JPEG or BMP file of gdk-pixbuf's with the size in its header changed to `width` x `height`.
std::string Declaring(std::string bytes, int width, int height) {
    if (bytes.substr(0, 2) == "BM") {
        for (int i = 0; i < 4; ++i) {
            bytes[18 + i] = static_cast<char>((width >> (8 * i)) & 0xFF);
            bytes[22 + i] = static_cast<char>((height >> (8 * i)) & 0xFF);
        }
        return bytes;
    }
    const std::size_t frame = bytes.find("\xFF\xC0"); // baseline frame: length, depth, h, w
    if (frame == std::string::npos)
        return {};
    bytes[frame + 5] = static_cast<char>(height >> 8);
    bytes[frame + 6] = static_cast<char>(height & 0xFF);
    bytes[frame + 7] = static_cast<char>(width >> 8);
    bytes[frame + 8] = static_cast<char>(width & 0xFF);
    return bytes;
}

TEST(DecodeImageTest, PicturesDeclaringTooManyPixelsAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        bool decoded;
    };
    const Case cases[] = {
        {"exactly the budget", testpng::BlackPng(4096, 4096), true},
        {"one column more", testpng::BlackPng(4097, 4096), false},
        {"a whole 5000 x 5000 picture", testpng::BlackPng(5000, 5000), false},
        {"a 32000 x 32000 header over four rows", testpng::BlackPng(32000, 32000, 4), false},
        {"a jpeg declaring 30000 x 30000", Declaring(Saved("jpeg"), 30000, 30000), false},
        {"a bmp declaring 30000 x 30000", Declaring(Saved("bmp"), 30000, 30000), false},
        {"a jpeg declaring its own size", Declaring(Saved("jpeg"), 6, 4), true},
        {"a bmp declaring its own size", Declaring(Saved("bmp"), 6, 4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.bytes.size(), 200u * 1024) << "small on the wire";
        EXPECT_EQ(DecodeImage(c.bytes, {85, 85}) != nullptr, c.decoded);
    }
}

TEST(DecodeImageTest, ARefusedPictureTakesNoPixelMemory) {
    const std::string huge = testpng::BlackPng(5000, 5000);
    const std::optional<long> before = PeakResident(true);
    if (!before)
        GTEST_SKIP() << "the peak resident size cannot be reset here";
    EXPECT_EQ(DecodeImage(huge), nullptr);
    // Decoded, it would have taken 5000 x 5000 x 7 bytes (about 170 MB).
    EXPECT_LT(PeakResident().value_or(0) - *before, 16 * 1024) << "kB";
}

TEST(DecodeImageTest, ALargePictureComesOutAtTheSizeThatCoversTheBox) {
    const std::string wide = testpng::BlackPng(2000, 1000);
    EXPECT_EQ(ImageSize(DecodeImage(wide)), (Size{2000, 1000}));
    EXPECT_EQ(ImageSize(DecodeImage(wide, {85, 85})), (Size{170, 85}));
    EXPECT_EQ(ImageSize(DecodeImage(wide, {4000, 100})), (Size{2000, 1000})) << "never enlarged";
    // A picture smaller than the box keeps its own size; the caller scales it up.
    EXPECT_EQ(ImageSize(DecodeImage(testpng::BlackPng(40, 20), {85, 85})), (Size{40, 20}));
}

TEST(DecodeImageTest, OnlyPngJpegAndBmpAreDecoded) {
    struct Case {
        const char* name;
        std::string bytes;
        bool decoded;
    };
    const Case cases[] = {
        {"png", testpng::BlackPng(6, 4), true},
        {"jpeg", Saved("jpeg"), true},
        {"bmp", Saved("bmp"), true},
        {"tiff", Saved("tiff"), false},
        {"svg",
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6\" height=\"4\">"
         "<rect width=\"6\" height=\"4\" fill=\"red\"/></svg>",
         false},
        {"text", "not a picture", false},
        {"nothing", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BkImage image = DecodeImage(c.bytes);
        EXPECT_EQ(image != nullptr, c.decoded);
        if (image) {
            EXPECT_EQ(ImageSize(image), (Size{6, 4}));
        }
    }
}

} // namespace
