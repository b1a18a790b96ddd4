/*
 * Converts letter case, decimal numbers and hexadecimal digits by plain character ranges, so no
 * locale is consulted.
 */
#include "support/text.h"

#include <climits>
#include <cstdint>

namespace cf {

std::wstring ToLowerAscii(std::wstring_view text) {
    std::wstring lower(text);
    for (wchar_t& c : lower) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return lower;
}

int WToI(std::wstring_view text) {
    std::size_t i = 0;
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Accumulate as a negative number so that INT_MIN itself fits.
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        // After the first overflow, digits are only skipped, which keeps the 64-bit value from
        // overflowing too.
        if (!overflow) {
            value = value * 10 - (text[i] - L'0');
            overflow = value < static_cast<std::int64_t>(INT_MIN);
        }
    }
    if (negative)
        return overflow ? INT_MIN : static_cast<int>(value);
    // 2147483648 is held as -2147483648 without overflow, yet is one above INT_MAX, so it needs
    // the second test.
    if (overflow || -value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(-value);
}

int HexDigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

std::string LowerHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, so 0x0A becomes 0a with its leading zero.
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

} // namespace cf
