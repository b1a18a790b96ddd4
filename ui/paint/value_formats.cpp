/*
 * Decodes hexadecimal text into colours and numbers, with 0 in place of an error.
 */
#include "ui/paint/value_formats.h"

#include "support/text.h"

namespace ui {
namespace {

int HexDigit(char c) {
    return cf::HexDigitValue(static_cast<unsigned char>(c));
}

int Pair(std::string_view text, std::size_t at) {
    if (at + 2 > text.size())
        return 0;
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    return high < 0 || low < 0 ? 0 : high * 16 + low;
}

} // namespace

Colour ParseColour(std::string_view text) {
    return MakeColour(Pair(text, 0), Pair(text, 2), Pair(text, 4));
}

std::uint32_t ParseHex(std::string_view text) {
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return 0;
        // Digits beyond eight push the earliest ones out: "123456789" gives 0x23456789.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

} // namespace ui
