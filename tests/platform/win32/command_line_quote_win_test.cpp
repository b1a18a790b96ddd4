#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include "platform/process.h"
#include "support/utf.h"

namespace platform {
namespace {

struct QuoteCase {
    const wchar_t* argument;
    const wchar_t* quoted;
};

class QuoteArgumentTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgumentTest, WritesTheShortestSafeForm) {
    EXPECT_EQ(QuoteArgument(GetParam().argument), GetParam().quoted)
        << cf::WideToUtf8(GetParam().argument);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteArgumentTest,
    ::testing::Values(
        // Plain words, and backslashes with no quote after them, stay as they are.
        QuoteCase{L"/S", L"/S"}, QuoteCase{L"C:\\dir\\", L"C:\\dir\\"},
        // Empty and blank-holding arguments are quoted; backslashes before the closing quote
        // are doubled, others not.
        QuoteCase{L"", L"\"\""}, QuoteCase{L"a b", L"\"a b\""},
        QuoteCase{L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
        QuoteCase{L"C:\\my dir\\x", L"\"C:\\my dir\\x\""},
        // A quote is escaped, and so is every backslash before it.
        QuoteCase{L"say \"hi\"", L"\"say \\\"hi\\\"\""}, QuoteCase{L"a\\\"b", L"\"a\\\\\\\"b\""}));

// Arguments that are easy to get wrong; each must come back exactly.
const std::vector<std::vector<std::wstring>> kAwkwardArgv = {
    {L"C:\\Program Files\\app.exe"},
    {L"C:\\Program Files\\app.exe", L"/S", L"/D=C:\\Voro DSAi"},
    {L"p", L""},
    {L"p", L"", L"", L"x"},
    {L"p", L"trailing\\"},
    {L"p", L"trailing space\\"},
    {L"p", L"two\\\\"},
    {L"p", L"\""},
    {L"p", L"\"\""},
    {L"p", L"\\\""},
    {L"p", L"a\\\\\"b"},
    {L"p", L"tab\there"},
    {L"p", L"  lead and trail  "},
    {L"p", L"\u00e9t\u00e9 \u4e2d\u6587", L"\U0001F600"},
    {L"C:\\folder with trailing\\", L"x"},
};

TEST(JoinCommandLineTest, SplitsBackIntoTheSameArguments) {
    for (const auto& argv : kAwkwardArgv) {
        const std::wstring line = JoinCommandLine(argv);
        EXPECT_EQ(SplitCommandLine(line), argv) << cf::WideToUtf8(line);
    }
}

TEST(JoinCommandLineTest, CommandLineToArgvReadsTheSameArguments) {
    for (const auto& argv : kAwkwardArgv) {
        const std::wstring line = JoinCommandLine(argv);
        int count = 0;
        LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        std::vector<std::wstring> back(parsed, parsed + count);
        ::LocalFree(parsed);
        EXPECT_EQ(back, argv) << cf::WideToUtf8(line);
    }
}

TEST(JoinCommandLineTest, RefusesWhatCannotBeWritten) {
    EXPECT_EQ(JoinCommandLine({}), L"");
    EXPECT_EQ(JoinCommandLine({L"a\"b.exe", L"x"}), L"");
}

} // namespace
} // namespace platform
