/*
 * Turns a masked container, from memory or from a file, back into its text. Both entry points take
 * the first four bytes as a header, let MaskForHeader choose the mask, and pass the rest to
 * Unscramble, which works in place on their own copy. Failures come back as nothing, without
 * saying which check refused the input.
 */
#include "support/scrambled_file.h"

#include "support/fs_path.h"

#include <cstring>
#include <fstream>
#include <system_error>

#ifndef PELORIN_MASK_PRIMARY
#error "PELORIN_MASK_PRIMARY must be set by the build"
#endif
#ifndef PELORIN_MASK_SECONDARY
#error "PELORIN_MASK_SECONDARY must be set by the build"
#endif

namespace cf {
namespace {

constexpr std::uint32_t kMaskPrimary = PELORIN_MASK_PRIMARY;
constexpr std::uint32_t kMaskSecondary = PELORIN_MASK_SECONDARY;

// Multiplying the low byte by 0x01010101 copies it into all four bytes: 0x12345678 fails because
// 0x78 gives 0x78787878. With a mask that passes, the word loop and the tail loop in Unscramble
// apply the same byte.
constexpr bool IsByteRepeated(std::uint32_t mask) {
    return mask == (mask & 0xFFu) * 0x01010101u;
}
static_assert(IsByteRepeated(kMaskPrimary), "each mask is one byte value repeated four times");
static_assert(IsByteRepeated(kMaskSecondary), "each mask is one byte value repeated four times");

// The mask a header selects, or nothing for an unknown header.
std::optional<std::uint32_t> MaskForHeader(const unsigned char header[4]) {
    // Assembled by shifts, so the value does not depend on the host's byte order.
    const std::uint32_t value =
        static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
        static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    if (value == kScrambledHeaderPrimary)
        return kMaskPrimary;
    if (std::memcmp(header, kScrambledHeaderSecondary, 4) == 0)
        return kMaskSecondary;
    return std::nullopt;
}

// Every whole little-endian word is XOR-ed with the mask, the 1 to 3 bytes after the last whole
// word with the mask's low byte.
void Unscramble(std::string& body, std::uint32_t mask) {
    // A 10-byte body has 2 whole words: bytes 0 to 7 go through the word loop, 8 and 9 through the
    // tail loop.
    const size_t words = body.size() / 4;
    for (size_t w = 0; w < words; ++w) {
        for (size_t b = 0; b < 4; ++b) {
            char& c = body[w * 4 + b];
            c = static_cast<char>(static_cast<unsigned char>(c) ^ ((mask >> (8 * b)) & 0xFFu));
        }
    }
    for (size_t i = words * 4; i < body.size(); ++i)
        body[i] = static_cast<char>(static_cast<unsigned char>(body[i]) ^ (mask & 0xFFu));
}

} // namespace

std::optional<std::string> UnscrambleContainer(std::string_view container) {
    if (container.size() < 4)
        return std::nullopt;
    unsigned char header[4];
    std::memcpy(header, container.data(), 4);
    const std::optional<std::uint32_t> mask = MaskForHeader(header);
    if (!mask || container.size() == 4)
        return std::nullopt;
    std::string body(container.substr(4));
    Unscramble(body, *mask);
    return body;
}

std::optional<std::string> ReadScrambledFile(const std::wstring& path) {
    if (path.empty())
        return std::nullopt;
    const std::filesystem::path file = ToFsPath(path);
    // With an error code, a failed file query gives false below instead of an exception.
    std::error_code ec;
    // Only an existing file is opened, never a folder or a device.
    if (!std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Also catches the -1 that tellg returns on failure.
    if (size <= 0)
        return std::nullopt;
    in.seekg(0, std::ios::beg);

    unsigned char header[4];
    if (!in.read(reinterpret_cast<char*>(header), 4))
        return std::nullopt;
    const std::optional<std::uint32_t> mask = MaskForHeader(header);
    if (!mask)
        return std::nullopt;
    // Not negative: a file of 1 to 3 bytes has already failed the header read.
    const auto bodySize = static_cast<size_t>(size - 4);
    if (bodySize == 0)
        return std::nullopt;

    std::string body(bodySize, '\0');
    if (!in.read(body.data(), static_cast<std::streamsize>(bodySize)))
        return std::nullopt;
    Unscramble(body, *mask);
    return body;
}

} // namespace cf
