#pragma once
// UTF-8 <-> wide text conversions. Wide strings are the program's text type; files and
// network bodies are UTF-8 and are converted at the boundary with these helpers.
// Invalid UTF-8 sequences become U+FFFD; unpaired surrogates in wide text become U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace cf {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// UTF-16 code units for interfaces that want them whatever wchar_t is on this platform.
std::u16string WideToUtf16(std::wstring_view wide);
std::wstring Utf16ToWide(std::u16string_view utf16);

// Buffer forms of the two conversions above, for callers that keep the result in a buffer of
// their own. They write at most `capacity` units (no terminator) and return how many units the
// whole result needs, so a caller can convert again into a larger buffer when it did not fit.
std::size_t Utf8ToWide(std::string_view utf8, wchar_t* out, std::size_t capacity);
std::size_t WideToUtf8(std::wstring_view wide, char* out, std::size_t capacity);

// The code point of wide text at `i`, moving `i` past it: where wchar_t is 16 bits a surrogate pair
// is one code point; a unit of a pair standing alone comes back as it is, so checks can refuse it.
char32_t NextCodePoint(std::wstring_view wide, std::size_t& i);

// Ordinal order of two wide texts by their UTF-16 code units, whatever the width of wchar_t:
// a character beyond U+FFFF sorts as its surrogate pair does (before U+E000..U+FFFF).
int CompareUtf16Ordinal(std::wstring_view a, std::wstring_view b);

// Ordering for maps keyed by wide text in that order; accepts views for look-ups.
struct Utf16OrdinalLess {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const {
        return CompareUtf16Ordinal(a, b) < 0;
    }
};

} // namespace cf
