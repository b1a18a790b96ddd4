#pragma once
// Value formats shared by skins, styles and views: colours "RRGGBB", hexadecimal numbers (text
// modes, font codes) and decimal integers.

#include <cstdint>
#include <string_view>

namespace ui {

// A colour as the layout language stores it: red in the low byte, then green, then blue
// (0x00BBGGRR). kColourUnset stands for "not given".
using Colour = std::int32_t;
constexpr Colour kColourUnset = -1;

constexpr Colour MakeColour(int r, int g, int b) {
    return static_cast<Colour>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int ColourRed(Colour c) {
    return c & 0xFF;
}
constexpr int ColourGreen(Colour c) {
    return (c >> 8) & 0xFF;
}
constexpr int ColourBlue(Colour c) {
    return (c >> 16) & 0xFF;
}
constexpr bool IsColourSet(Colour c) {
    return c != kColourUnset;
}

// "RRGGBB": three independent hexadecimal pairs; a pair with another character (or missing) reads
// 0, so "GG0000" is black and "FF" is red. There is no keyword for "no colour".
Colour ParseColour(std::string_view text);

// Hexadecimal digits, as many as present; any other character makes the whole value 0.
std::uint32_t ParseHex(std::string_view text);

} // namespace ui
