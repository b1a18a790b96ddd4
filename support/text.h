#pragma once
// Small text helpers with the C runtime's meaning, independent of the process locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace cf {

// Lower-cases A-Z only (as the C runtime does in its default locale).
std::wstring ToLowerAscii(std::wstring_view text);

// The C runtime's _wtoi: optional leading white space and sign, then decimal digits up to the
// first other character; 0 when there are none; INT_MAX / INT_MIN when out of range.
int WToI(std::wstring_view text);

// Value of one hexadecimal digit (either case); -1 for any other character.
int HexDigitValue(wchar_t c);

// Bytes as lower-case hexadecimal, two digits each (how digests are written and compared).
std::string LowerHex(const unsigned char* bytes, std::size_t size);

} // namespace cf
