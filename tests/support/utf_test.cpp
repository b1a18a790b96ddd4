/*
 * Checks conversion between UTF-8, wide strings and UTF-16, and ordering by UTF-16 code units.
 * Valid texts go through the string forms and the caller-buffer forms, which must agree on content
 * and size. Malformed bytes must turn into replacement characters, and each ordered pair is
 * compared in both directions.
 */
#include "support/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RoundTrip {
    std::string utf8;
    std::wstring wide;
};

class Utf8RoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(Utf8RoundTrip, ConvertsBothWays) {
    const RoundTrip& c = GetParam();
    EXPECT_EQ(cf::Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(cf::WideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(cf::Utf16ToWide(cf::WideToUtf16(c.wide)), c.wide);

    // The buffer forms agree with the string forms and report the size they need.
    std::vector<wchar_t> wide(c.wide.size() + 4, L'#');
    EXPECT_EQ(cf::Utf8ToWide(c.utf8, wide.data(), wide.size()), c.wide.size());
    EXPECT_EQ(std::wstring(wide.data(), c.wide.size()), c.wide);
    EXPECT_EQ(wide[c.wide.size()], L'#'); // nothing written past the result
    std::vector<char> narrow(c.utf8.size() + 4, '#');
    EXPECT_EQ(cf::WideToUtf8(c.wide, narrow.data(), narrow.size()), c.utf8.size());
    EXPECT_EQ(std::string(narrow.data(), c.utf8.size()), c.utf8);
    // Too small a buffer is filled as far as it goes; the full size is still reported.
    EXPECT_EQ(cf::Utf8ToWide(c.utf8, nullptr, 0), c.wide.size());
    EXPECT_EQ(cf::WideToUtf8(c.wide, nullptr, 0), c.utf8.size());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8RoundTrip,
    ::testing::Values(RoundTrip{"", L""}, RoundTrip{"plain ascii", L"plain ascii"},
                      RoundTrip{"caf\xC3\xA9", L"caf\u00e9"},
                      RoundTrip{"\xE6\xB7\xB1\xE5\xBA\xA6\xE6\xB1\x82\xE7\xB4\xA2",
                                L"\u6df1\u5ea6\u6c42\u7d22"},
                      RoundTrip{"\xF0\x9F\x98\x80 smile", L"\U0001F600 smile"},
                      RoundTrip{std::string("nul\0inside", 10), std::wstring(L"nul\0inside", 10)}));

struct Invalid {
    std::string utf8;
    std::wstring wide;
};

class Utf8Invalid : public ::testing::TestWithParam<Invalid> {};

TEST_P(Utf8Invalid, BecomesReplacementCharacters) {
    EXPECT_EQ(cf::Utf8ToWide(GetParam().utf8), GetParam().wide);
}

// The literal "a\xFF" is split before "b" because a hex escape takes in every hex digit that
// follows, and b is one. In the last case the sequence that breaks off gives a single U+FFFD and
// the x after it survives.
INSTANTIATE_TEST_SUITE_P(Bytes, Utf8Invalid,
                         ::testing::Values(Invalid{"a\xFF"
                                                   "b",
                                                   L"a\uFFFDb"},
                                           Invalid{"\xC3", L"\uFFFD"},         // cut short
                                           Invalid{"\xC0\xAF", L"\uFFFD"},     // overlong
                                           Invalid{"\xED\xA0\x80", L"\uFFFD"}, // surrogate
                                           Invalid{"\xE6\xB7x", L"\uFFFDx"}));

struct Order {
    std::wstring a;
    std::wstring b;
    int sign;
};

class Utf16Order : public ::testing::TestWithParam<Order> {};

TEST_P(Utf16Order, ComparesByUtf16CodeUnits) {
    const Order& c = GetParam();
    const int result = cf::CompareUtf16Ordinal(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    const int reverse = cf::CompareUtf16Ordinal(c.b, c.a);
    // Swapping the arguments must flip the sign, and equal strings must stay at 0.
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
    EXPECT_EQ(cf::Utf16OrdinalLess()(c.a, c.b), c.sign < 0);
}

// U+1F600 is the pair D83D DE00. D83D is below E000, so it sorts first there, although its code
// point is larger. U+1F601 shares the high half, so DE00 against DE01 decides the last case.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Utf16Order,
    ::testing::Values(Order{L"", L"", 0}, Order{L"", L"a", -1}, Order{L"B", L"a", -1},
                      Order{L"abc", L"abd", -1}, Order{L"ab", L"abc", -1},
                      Order{L"\u4e2d", L"\u4e2d", 0},
                      // Beyond U+FFFF sorts as its surrogate pair: after U+D7FF, before U+E000.
                      Order{L"\U0001F600", L"\uE000", -1}, Order{L"\U0001F600", L"\uFFFF", -1},
                      Order{L"\uD7FF", L"\U0001F600", -1},
                      Order{L"x\U0001F600", L"x\U0001F601", -1}));

} // namespace
