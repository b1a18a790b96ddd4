/*
 * Converts text between UTF-8, UTF-16 and wide strings, and orders wide strings by their UTF-16
 * code units. The conversions step through the input one code point at a time: a decoder reads at
 * index i and moves it on, and the result is encoded for the target. The Put templates pass each
 * unit to a callback, so strings and caller's buffers share one encoder. Malformed input does not
 * stop a conversion: broken sequences and lone surrogates become U+FFFD. NextCodePoint returns
 * lone surrogates unchanged.
 */
#include "support/utf.h"

#include <cstdint>
#include <type_traits>

namespace cf {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes one code point starting at s[i]; advances i past it.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
    // Needs i < s.size(). At least one byte is consumed on every path, so the callers' loops end.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte gives the top bits, and min is the smallest value that needs this length. E2
    // 82 AC starts with 2, then 82 makes it 0x82 and AC makes it 0x20AC.
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= s.size())
            break;
        const auto b = static_cast<unsigned char>(s[j]);
        if ((b & 0xC0) != 0x80)
            break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (j != i + 1 + static_cast<size_t>(extra)) {
        // E2 82 41 yields one U+FFFD for the first two bytes; 41 is then decoded by itself as A.
        i = j; // skip the broken sequence up to the offending byte
        return kReplacement;
    }
    i = j;
    // The min test refuses overlong forms: C0 AF decodes to 0x2F, below 0x80.
    if (cp < min || cp > 0x10FFFF || IsSurrogate(cp))
        return kReplacement;
    return cp;
}

template <typename Put> void PutUtf8(char32_t cp, Put&& put) {
    // Needed for 32-bit wchar_t, where DecodeWide can return values above 0x10FFFF.
    if (cp > 0x10FFFF || IsSurrogate(cp))
        cp = kReplacement;
    if (cp < 0x80) {
        put(static_cast<char>(cp));
    } else if (cp < 0x800) {
        put(static_cast<char>(0xC0 | (cp >> 6)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        put(static_cast<char>(0xE0 | (cp >> 12)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        put(static_cast<char>(0xF0 | (cp >> 18)));
        put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf8(std::string& out, char32_t cp) {
    PutUtf8(cp, [&out](char c) { out += c; });
}

template <typename Put> void PutWide(char32_t cp, Put&& put) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            put(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            put(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    put(static_cast<wchar_t>(cp));
}

void AppendWide(std::wstring& out, char32_t cp) {
    PutWide(cp, [&out](wchar_t c) { out += c; });
}

// Reads one code point from wide text (joining surrogate pairs where wchar_t is 16 bits); a unit
// of a pair standing alone comes back as it is.
template <typename Char> char32_t DecodeWideRaw(std::basic_string_view<Char> s, size_t& i) {
    char32_t c = static_cast<char32_t>(s[i++]);
    // The pair test does not depend on the width of Char, so two 32-bit units holding a pair are
    // joined as well.
    if (c >= 0xD800 && c <= 0xDBFF && i < s.size()) {
        const auto lo = static_cast<char32_t>(s[i]);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
            ++i;
            return 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        }
    }
    return c;
}

// The same, with a lone surrogate read as U+FFFD.
template <typename Char> char32_t DecodeWide(std::basic_string_view<Char> s, size_t& i) {
    const char32_t c = DecodeWideRaw(s, i);
    return IsSurrogate(c) ? kReplacement : c;
}

// Yields the UTF-16 code units of wide text one at a time (splitting characters beyond U+FFFF
// into their surrogate pair where wchar_t is 32 bits wide).
class Utf16Units {
public:
    explicit Utf16Units(std::wstring_view s) : s_(s) {}
    bool Next(char32_t& unit) {
        if (pending_) {
            unit = pending_;
            pending_ = 0;
            return true;
        }
        if (i_ >= s_.size())
            return false;
        auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(s_[i_++]));
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            unit = 0xD800 + (c >> 10);
            pending_ = 0xDC00 + (c & 0x3FF);
            return true;
        }
        unit = c;
        return true;
    }

private:
    std::wstring_view s_;
    size_t i_ = 0;
    char32_t pending_ = 0;
};

} // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();)
        AppendWide(out, DecodeUtf8(utf8, i));
    return out;
}

std::string WideToUtf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size();)
        AppendUtf8(out, DecodeWide(wide, i));
    return out;
}

std::u16string WideToUtf16(std::wstring_view wide) {
    std::u16string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size();) {
        char32_t cp = DecodeWide(wide, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::wstring Utf16ToWide(std::u16string_view utf16) {
    std::wstring out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size();)
        AppendWide(out, DecodeWide(utf16, i));
    return out;
}

// Returns the number of units the whole text needs and writes only the first `capacity` of them,
// without a terminator. Capacity 0 just measures; a result above capacity means the output was
// cut, possibly inside a surrogate pair.
size_t Utf8ToWide(std::string_view utf8, wchar_t* out, size_t capacity) {
    size_t needed = 0;
    for (size_t i = 0; i < utf8.size();) {
        PutWide(DecodeUtf8(utf8, i), [&](wchar_t c) {
            if (needed < capacity)
                out[needed] = c;
            ++needed;
        });
    }
    return needed;
}

// Same contract as the wide buffer form, counted in bytes; a cut can fall inside a multi-byte
// character.
size_t WideToUtf8(std::wstring_view wide, char* out, size_t capacity) {
    size_t needed = 0;
    for (size_t i = 0; i < wide.size();) {
        PutUtf8(DecodeWide(wide, i), [&](char c) {
            if (needed < capacity)
                out[needed] = c;
            ++needed;
        });
    }
    return needed;
}

int CompareUtf16Ordinal(std::wstring_view a, std::wstring_view b) {
    // Plain characters below the surrogate range compare alike in every encoding.
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    size_t k = 0;
    while (k < common && a[k] == b[k])
        ++k;
    if (k < common) {
        const auto x = static_cast<std::make_unsigned_t<wchar_t>>(a[k]);
        const auto y = static_cast<std::make_unsigned_t<wchar_t>>(b[k]);
        // From the surrogates up, code point order and UTF-16 order differ: U+FF5E is below
        // U+1F600, but as units FF5E is above D83D, so the result is 1.
        if (x < 0xD800 && y < 0xD800)
            return x < y ? -1 : 1;
    }
    Utf16Units ua(a.substr(k));
    Utf16Units ub(b.substr(k));
    for (;;) {
        char32_t x = 0;
        char32_t y = 0;
        const bool hasX = ua.Next(x);
        const bool hasY = ub.Next(y);
        if (!hasX || !hasY) {
            // The text that runs out first sorts first: ab against abc gives -1.
            if (hasX != hasY)
                return hasX ? 1 : -1;
            break;
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    // Equal as UTF-16 yet different (values outside Unicode): fall back to the raw values so the
    // order stays total.
    const auto raw = a.substr(k).compare(b.substr(k));
    // With 32-bit wchar_t, the units D83D DE00 and the single value 1F600 reach this point: their
    // UTF-16 is equal, and D83D below 1F600 gives -1.
    return raw < 0 ? -1 : (raw > 0 ? 1 : 0);
}

// Needs i < wide.size(). A lone surrogate comes back raw, so the caller can tell it from U+FFFD.
char32_t NextCodePoint(std::wstring_view wide, std::size_t& i) {
    return DecodeWideRaw(wide, i);
}

} // namespace cf
