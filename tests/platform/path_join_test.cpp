/*
 * Runs JoinPath over a table of pairs and compares each result with the row's wanted text, in
 * which every '|' is first swapped for kPathSeparator.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "support/utf.h"

namespace platform {
namespace {

struct JoinCase {
    const wchar_t* a;
    const wchar_t* b;
    const wchar_t* joined;
};

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

// In the table, '|' stands for the platform's own separator, which the join puts between the two.
std::wstring Expected(const wchar_t* joined) {
    std::wstring text = joined;
    for (wchar_t& c : text) {
        if (c == L'|')
            c = kPathSeparator;
    }
    return text;
}

TEST_P(JoinPathTest, ExactlyOneSeparatorBetween) {
    EXPECT_EQ(JoinPath(GetParam().a, GetParam().b), Expected(GetParam().joined))
        << cf::WideToUtf8(GetParam().a) << " + " << cf::WideToUtf8(GetParam().b);
}

// Separators at the seam collapse to one, but those elsewhere stay: "/a//" and "//b/" give "/a|b/"
// with the last slash kept. An empty side adds no separator, so "" and "b" give plain "b", while
// the root "/" keeps its slash as the separator.
INSTANTIATE_TEST_SUITE_P(Table, JoinPathTest,
                         ::testing::Values(JoinCase{L"/a", L"b", L"/a|b"},
                                           JoinCase{L"/a/", L"b", L"/a|b"},
                                           JoinCase{L"/a//", L"//b/", L"/a|b/"},
                                           JoinCase{L"/", L"b", L"|b"},
                                           JoinCase{L"a", L"b/c", L"a|b/c"},
                                           JoinCase{L"", L"b", L"b"}, JoinCase{L"/a", L"", L"/a"},
                                           JoinCase{L"/home/u", L"VoroDSAi", L"/home/u|VoroDSAi"}));

} // namespace
} // namespace platform
