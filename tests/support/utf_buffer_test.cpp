/*
 * Checks the two converting buffers, which keep short results inline and move longer ones to the
 * heap. The template argument counts units including the terminator, so the cases sit on both
 * sides of that limit in each direction. Null input, empty input and embedded NULs are covered
 * separately.
 */
#include "support/utf_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KUTF8ToUTF16Ex, NullGivesNull) {
    cf::KUTF8ToUTF16Ex<128> text(nullptr);
    EXPECT_EQ(text.Get(), nullptr);
    EXPECT_EQ(static_cast<const wchar_t*>(text), nullptr);
    EXPECT_EQ(text.Length(), 0u);
    cf::KUTF16ToUTF8Ex<128> back(nullptr);
    EXPECT_EQ(back.Get(), nullptr);
}

TEST(KUTF8ToUTF16Ex, EmptyGivesEmptyText) {
    cf::KUTF8ToUTF16Ex<128> text("");
    // Empty input differs from null input: it yields a real pointer to a terminated empty string.
    ASSERT_NE(text.Get(), nullptr);
    EXPECT_EQ(std::wstring(text.Get()), L"");
    EXPECT_FALSE(text.OnHeap());
}

struct LengthCase {
    size_t characters;
    bool onHeap;
};

class InlineOrHeap : public ::testing::TestWithParam<LengthCase> {};

TEST_P(InlineOrHeap, UsesTheHeapOnlyBeyondTheInlineBuffer) {
    // Chinese characters: three UTF-8 bytes, one wide unit each.
    std::string utf8;
    std::wstring wide;
    for (size_t i = 0; i < GetParam().characters; ++i) {
        utf8 += "\xE4\xB8\xAD";
        wide += L'\u4e2d';
    }
    cf::KUTF8ToUTF16Ex<128> text(utf8.c_str());
    EXPECT_EQ(text.OnHeap(), GetParam().onHeap);
    EXPECT_EQ(std::wstring(text.Get()), wide);
    EXPECT_EQ(text.Length(), wide.size());
    EXPECT_EQ(text.View(), wide);

    cf::KUTF16ToUTF8Ex<128> back(wide.c_str());
    EXPECT_EQ(std::string(back.Get()), utf8);
    // The limit counts bytes here: one character needs 3 + 1 = 4 and stays inline, but 127 need
    // 381 + 1 = 382.
    EXPECT_EQ(back.OnHeap(), utf8.size() + 1 > 128);
}

// 127 characters and the terminator fill the 128 units exactly; one more character needs 129.
INSTANTIATE_TEST_SUITE_P(Lengths, InlineOrHeap,
                         ::testing::Values(LengthCase{1, false}, LengthCase{127, false},
                                           LengthCase{128, true}, LengthCase{5000, true}));

TEST(KUTF8ToUTF16Ex, LengthFormStopsAtTheLengthAndKeepsNuls) {
    const char bytes[] = "ab\0cd-ignored";
    // The five bytes are a, b, NUL, c and d. Without a length, the same array ends at the NUL.
    cf::KUTF8ToUTF16Ex<128> text(bytes, 5);
    EXPECT_EQ(text.View(), std::wstring_view(L"ab\0cd", 5));
    cf::KUTF8ToUTF16Ex<128> terminated(bytes);
    EXPECT_EQ(std::wstring(terminated.Get()), L"ab");
}

TEST(KUTF8ToUTF16Ex, SmallInlineBufferGrowsExactly) {
    cf::KUTF8ToUTF16Ex<4> fits("abc");
    EXPECT_FALSE(fits.OnHeap());
    cf::KUTF8ToUTF16Ex<4> grows("abcd");
    EXPECT_TRUE(grows.OnHeap());
    EXPECT_EQ(std::wstring(grows.Get()), L"abcd");
    // One emoji takes four UTF-8 bytes, and the terminator makes five, one more than fits.
    cf::KUTF16ToUTF8Ex<4> emoji(L"\U0001F600");
    EXPECT_TRUE(emoji.OnHeap());
    EXPECT_EQ(std::string(emoji.Get()), "\xF0\x9F\x98\x80");
}

} // namespace
