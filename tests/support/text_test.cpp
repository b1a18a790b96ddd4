/*
 * Checks number parsing, ASCII lower-casing and hex writing against fixed expected values. The
 * number table covers leading white space, signs, trailing text and values outside int, which are
 * expected to stop at INT_MAX or INT_MIN.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace {

struct NumberCase {
    std::wstring text;
    int expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << "expects " << c.expected;
}

class WToITable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WToITable, ConvertsLikeTheCRuntime) {
    EXPECT_EQ(cf::WToI(GetParam().text), GetParam().expected);
}

// Parsing ends at the first character that does not fit: "12abc" gives 12, while "- 3" gives 0
// because a space follows the sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, WToITable,
    ::testing::Values(NumberCase{L"2", 2}, NumberCase{L"", 0}, NumberCase{L"abc", 0},
                      NumberCase{L" 42", 42}, NumberCase{L"\t\n\v\f\r 3", 3}, NumberCase{L"-7", -7},
                      NumberCase{L"+5", 5}, NumberCase{L"12abc", 12}, NumberCase{L"- 3", 0},
                      NumberCase{L"+-3", 0}, NumberCase{L"007", 7},
                      NumberCase{L"2147483647", INT_MAX}, NumberCase{L"2147483648", INT_MAX},
                      NumberCase{L"-2147483648", INT_MIN}, NumberCase{L"-2147483649", INT_MIN},
                      NumberCase{L"99999999999999999999999999", INT_MAX},
                      NumberCase{L"-99999999999999999999999999", INT_MIN}, NumberCase{L"\uFF11", 0},
                      NumberCase{L"4 5", 4}));

TEST(ToLowerAscii, LowersOnlyAsciiLetters) {
    EXPECT_EQ(cf::ToLowerAscii(L"OpEn-FROM_09:\u00C4\u0130"), L"open-from_09:\u00C4\u0130");
}

TEST(LowerHex, WritesTwoLowerCaseDigitsPerByteThatReadBack) {
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
    const std::string hex = cf::LowerHex(bytes, sizeof bytes);
    EXPECT_EQ(hex, "000fa5ff10");
    // Reads each pair back, high digit first: 0xA5 is written "a5", and 10 * 16 + 5 = 165.
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        EXPECT_EQ(cf::HexDigitValue(hex[2 * i]) * 16 + cf::HexDigitValue(hex[2 * i + 1]), bytes[i]);
    EXPECT_EQ(cf::LowerHex(bytes, 0), "");
}

} // namespace
