#pragma once
// PNG files of any declared size made in the test: black, one bit per pixel and compressed, so
// that even 32000 x 32000 takes well under a megabyte. Tests of the decoder's pixel budget use
// them.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testpng {

namespace detail {

inline void AppendBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

inline void AppendChunk(std::string& out, std::string_view type, std::string_view data) {
    AppendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    std::string typed(type);
    typed.append(data);
    out.append(typed);
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    AppendBigEndian(out, static_cast<std::uint32_t>(crc));
}

} // namespace detail

// A black `width` x `height` PNG. With `rows` below the height, the pixel data stops after that
// many rows (the file still ends properly): a header that promises more than the body holds.
inline std::string BlackPng(int width, int height, int rows = -1) {
    if (rows < 0 || rows > height)
        rows = height;
    std::string ihdr;
    detail::AppendBigEndian(ihdr, static_cast<std::uint32_t>(width));
    detail::AppendBigEndian(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string("\x01\x00\x00\x00\x00", 5); // 1-bit grey, deflate, no filter, no interlace

    // Each row: its filter byte and the packed pixels, all zero.
    const std::uint64_t rawBytes = static_cast<std::uint64_t>(rows) * (1 + (width + 7) / 8);
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    const std::string zeros(1 << 16, '\0');
    std::string compressed;
    char out[1 << 16];
    std::uint64_t left = rawBytes;
    int flush = Z_NO_FLUSH;
    do {
        const auto take = static_cast<uInt>(left < zeros.size() ? left : zeros.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = take;
        left -= take;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            deflate(&z, flush);
            compressed.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    detail::AppendChunk(png, "IHDR", ihdr);
    detail::AppendChunk(png, "IDAT", compressed);
    detail::AppendChunk(png, "IEND", {});
    return png;
}

} // namespace testpng
