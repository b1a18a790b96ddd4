/*
 * Checks the text side of environment files on strings alone, without touching a disk.
 * FormatAssignment turns a name and a value into one quoted line or refuses, Lookup finds a value
 * in a whole text, and Assign rewrites a text around one variable. Round trips show that writer
 * and reader agree, while the table pins the exact characters, since two matching mistakes would
 * still round trip.
 */
#include "platform/env_file.h"

#include <gtest/gtest.h>

#include "support/utf.h"

namespace platform::envfile {
namespace {

class EnvValueRoundTrip : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(EnvValueRoundTrip, ReadsBackAsWritten) {
    auto line = FormatAssignment(L"OLLAMA_MODELS", GetParam());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find('\n'), std::string::npos);
    // Lookup takes a whole text, so the line end that FormatAssignment leaves out is added here.
    // An empty value must come back as an empty string, not as nullopt.
    EXPECT_EQ(Lookup(*line + "\n", L"OLLAMA_MODELS"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Values, EnvValueRoundTrip,
                         ::testing::Values(L"/home/u/VoroDSAi/ollama_models", L"",
                                           L"/home/u/My Models", L"  padded  ",
                                           L"q\"uote 'single' \\back\\ `tick`",
                                           L"$HOME and ${X} and $$", L"tab\there # not comment",
                                           L"模型/ü/😀"));

struct FormatCase {
    const wchar_t* name;
    const wchar_t* value;
    const char* line; // nullptr: refused
};

class EnvFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EnvFormat, QuotesSoundlyOrRefuses) {
    auto line = FormatAssignment(GetParam().name, GetParam().value);
    if (GetParam().line == nullptr) {
        // The message dereferences the line only when the expectation fails, and then there is
        // one.
        EXPECT_FALSE(line) << *line;
    } else {
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, GetParam().line);
    }
}

// In the second row the quote, the backslash and the backtick each gain a backslash and the dollar
// is doubled, so a"b\c`d$e becomes a\"b\\c\`d$$e.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvFormat,
    ::testing::Values(FormatCase{L"OLLAMA_MODELS", L"/a/b", "OLLAMA_MODELS=\"/a/b\""},
                      FormatCase{L"_x1", L"a\"b\\c`d$e", "_x1=\"a\\\"b\\\\c\\`d$$e\""},
                      FormatCase{L"", L"v", nullptr}, FormatCase{L"1ABC", L"v", nullptr},
                      FormatCase{L"A B", L"v", nullptr}, FormatCase{L"A\"B", L"v", nullptr},
                      FormatCase{L"A=B", L"v", nullptr}, FormatCase{L"ÄB", L"v", nullptr},
                      FormatCase{L"A", L"two\nlines", nullptr},
                      FormatCase{L"A", L"cr\r", nullptr}));

TEST(EnvFile, LookupReadsHandWrittenLines) {
    const std::string text = "# comment OLLAMA_MODELS=/no\n"
                             "\n"
                             "PATH=/opt/foo/bin:$PATH\n"
                             "  SPACED = plain value  \n"
                             "SINGLE='x $y'\n"
                             "ESC=a\\ b\n"
                             "DUP=first\n"
                             "DUP=\"second\"\r\n"
                             "not an assignment\n";
    // References to other variables come back as text, not expanded.
    EXPECT_EQ(Lookup(text, L"PATH"), L"/opt/foo/bin:$PATH");
    EXPECT_EQ(Lookup(text, L"SPACED"), L"plain value");
    EXPECT_EQ(Lookup(text, L"SINGLE"), L"x $y");
    EXPECT_EQ(Lookup(text, L"ESC"), L"a b");
    // The last assignment wins, and the carriage return before the line end is not part of the
    // value.
    EXPECT_EQ(Lookup(text, L"DUP"), L"second");
    EXPECT_EQ(Lookup(text, L"OLLAMA_MODELS"), std::nullopt);
    EXPECT_EQ(Lookup(text, L"MISSING"), std::nullopt);
    EXPECT_EQ(Lookup(text, L"bad name"), std::nullopt);
}

TEST(EnvFile, AssignKeepsEveryOtherLine) {
    const std::string text = "# mine\nA=1\nOLLAMA_MODELS=/old\nB=2\nOLLAMA_MODELS=/older";
    auto updated = Assign(text, L"OLLAMA_MODELS", L"/new path");
    ASSERT_TRUE(updated);
    // The new value takes the place of the first assignment and the later duplicate goes; left in,
    // it would win in Lookup.
    EXPECT_EQ(*updated, "# mine\nA=1\nOLLAMA_MODELS=\"/new path\"\nB=2\n");
    auto appended = Assign(*updated, L"C", L"3");
    ASSERT_TRUE(appended);
    EXPECT_EQ(*appended, *updated + "C=\"3\"\n");
    EXPECT_EQ(Assign("", L"X", L"y"), "X=\"y\"\n");
    EXPECT_FALSE(Assign(text, L"BAD NAME", L"y"));
}

} // namespace
} // namespace platform::envfile
