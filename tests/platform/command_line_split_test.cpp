#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/utf.h"

namespace platform {
namespace {

struct SplitCase {
    const wchar_t* line;
    std::vector<std::wstring> args;
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, FollowsTheWindowsRuntimeRules) {
    EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().args)
        << cf::WideToUtf8(GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitCommandLineTest,
    ::testing::Values(
        // Blank lines give nothing to run.
        SplitCase{L"", {}}, SplitCase{L" \t ", {}},
        // Blanks (spaces and tabs, repeated) separate.
        SplitCase{L"a b\tc  \t d", {L"a", L"b", L"c", L"d"}},
        SplitCase{L"  lead and trail  ", {L"lead", L"and", L"trail"}},
        // The program name: quotes group, backslashes are plain.
        SplitCase{L"\"/opt/my app/setup.run\" /S", {L"/opt/my app/setup.run", L"/S"}},
        SplitCase{L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}},
        SplitCase{L"pro\"g ra\"m arg", {L"prog ram", L"arg"}},
        // Quotes in the middle of an argument group without splitting it.
        SplitCase{L"p /D=\"/home/u/Voro DSAi\"", {L"p", L"/D=/home/u/Voro DSAi"}},
        SplitCase{L"p a\"b c\"d", {L"p", L"ab cd"}},
        // Empty quoted arguments are kept.
        SplitCase{L"p \"\" x", {L"p", L"", L"x"}}, SplitCase{L"p \"\"", {L"p", L""}},
        // Backslashes escape only before a quote: 2n -> n and the quote groups...
        SplitCase{L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
        // ...2n+1 -> n and a literal quote...
        SplitCase{L"p a\\\"b", {L"p", L"a\"b"}}, SplitCase{L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
        // ...and anywhere else they are literal.
        SplitCase{L"p a\\b\\\\c d\\", {L"p", L"a\\b\\\\c", L"d\\"}},
        SplitCase{L"p \"x\\\\\"", {L"p", L"x\\"}},
        // "" inside quotes is a literal quote and the quoted part goes on.
        SplitCase{L"p \"a\"\"b c\"", {L"p", L"a\"b c"}}, SplitCase{L"p \"\"\"\"", {L"p", L"\""}},
        // An unclosed quote runs to the end, blanks included.
        SplitCase{L"p \"open ended\targ", {L"p", L"open ended\targ"}},
        // Tabs inside quotes belong to the argument.
        SplitCase{L"p \"a\tb\"\tc", {L"p", L"a\tb", L"c"}},
        // Non-ASCII text passes through.
        SplitCase{L"p \"模型 目录\" ü", {L"p", L"模型 目录", L"ü"}},
        // The installer and taskkill lines the engine writes.
        SplitCase{L"\"/x/OllamaSetup.run\" /SILENT /DIR=\"/home/u/VoroDSAi/Ollama\"",
                  {L"/x/OllamaSetup.run", L"/SILENT", L"/DIR=/home/u/VoroDSAi/Ollama"}},
        SplitCase{L"taskkill /f /im \"ollama.exe\" /t",
                  {L"taskkill", L"/f", L"/im", L"ollama.exe", L"/t"}}));

} // namespace
} // namespace platform
