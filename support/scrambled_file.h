#pragma once
// The program's ".dat" data files: a four-byte header naming the scramble mask, then the text
// XOR-ed with that mask. The files are made by the maker's packer; the program only reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cf {

// Header values: 0x8090EECF (stored little-endian: CF EE 90 80) selects the primary mask, the
// four bytes ".tmp" the secondary one.
inline constexpr std::uint32_t kScrambledHeaderPrimary = 0x8090EECFu;
inline constexpr char kScrambledHeaderSecondary[4] = {'.', 't', 'm', 'p'};

// Unscrambles a whole container held in memory. Nothing for an unknown header or an empty body.
// The result's size is the body length; like every std::string it is followed by a zero byte,
// so data() can be used as a terminated text.
std::optional<std::string> UnscrambleContainer(std::string_view container);

// Reads and unscrambles the container file at `path`. Nothing for an empty path, a file that does
// not exist or cannot be read, an unknown header or an empty body.
std::optional<std::string> ReadScrambledFile(const std::wstring& path);

} // namespace cf
