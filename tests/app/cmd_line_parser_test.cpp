/*
 * Checks how CCmdLineParser turns a command line into a map of option keys and values. A table
 * pairs texts with the maps they should give, and one parameterized test takes each row through a
 * fresh parser. The tests after the table cover a null text, a second parse on the same parser,
 * look-ups, the case-sensitive mode, an embedded zero and the numbers read out of stored values.
 */
#include "app/cmd_line_parser.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <ostream>
#include <string>

namespace {

using Options = std::map<std::wstring, std::wstring>;

// The name ends up in the gtest case name, so it must be unique in the table and hold only ASCII
// letters, digits and underscores.
struct ParseCase {
    const wchar_t* name;
    std::wstring text;
    Options expected;
};

// gtest finds this by argument-dependent look-up, so it has to stay in the namespace of ParseCase.
// Failures then show the row's name instead of a dump of the object's bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
    for (const wchar_t* p = c.name; *p != 0; ++p) {
        *out << static_cast<char>(*p);
    }
}

class CmdLineParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CmdLineParseTable, StoresTheExpectedOptions) {
    const ParseCase& c = GetParam();
    CCmdLineParser parser;
    // Parse reports whether it stored an option, so a row with an empty map also expects false.
    EXPECT_EQ(parser.Parse(c.text), !c.expected.empty());
    EXPECT_EQ(parser.Options(), c.expected);
    // The text is kept as given, with its quotes, spaces and capitals, even when no option was
    // found in it.
    EXPECT_EQ(parser.CommandLine(), c.text.c_str());
}

// A slash or dash opens a key, which runs to a colon or space; a value runs to the next space or,
// if it starts with a quote, to the closing quote. So in /k:"a"b the value is a and the b is
// dropped, while in /from:4-x/open:2 the later markers belong to the value. Program paths get no
// special treatment: the dash in my-app.exe starts a key app.exe" with the path's closing quote in
// it.
const ParseCase kParseCases[] = {
    {L"slash_keys_with_colon_values", L"/open:2 /from:4", {{L"open", L"2"}, {L"from", L"4"}}},
    {L"dash_keys", L"-open:2 -from:4", {{L"open", L"2"}, {L"from", L"4"}}},
    {L"capital_key_is_lowered", L"/OPEN:2 /From:4", {{L"open", L"2"}, {L"from", L"4"}}},
    {L"value_case_is_kept", L"/Mode:AbC", {{L"mode", L"AbC"}}},
    {L"quoted_value_loses_quotes", L"/from:\"4\"", {{L"from", L"4"}}},
    {L"quoted_value_keeps_spaces",
     L"/dir:\"a b c\" /open:2",
     {{L"dir", L"a b c"}, {L"open", L"2"}}},
    {L"value_needs_a_colon", L"-open 2", {{L"open", L""}}},
    {L"repeated_key_keeps_first", L"/open:2 /open:0", {{L"open", L"2"}}},
    {L"repeated_key_other_case_keeps_first", L"/open:2 /OPEN:0", {{L"open", L"2"}}},
    {L"trailing_colon_gives_empty_value", L"/open:2 /from:", {{L"open", L"2"}, {L"from", L""}}},
    {L"key_alone_at_end", L"/a", {{L"a", L""}}},
    {L"key_alone_before_space", L"/a /b:1", {{L"a", L""}, {L"b", L"1"}}},
    {L"empty_text", L"", {}},
    {L"no_marker", L"pelorin.exe open 2", {}},
    {L"lone_slash", L"/", {}},
    {L"lone_dash", L"-", {}},
    {L"text_ending_in_slash", L"/a:1 /", {{L"a", L"1"}}},
    {L"empty_key_with_colon_only", L"/:", {}},
    {L"empty_key_with_value_ends_parse", L"/:value", {}},
    {L"empty_key_with_value_then_more", L"/:v /a:1", {{L"a", L"1"}}},
    {L"empty_key_before_space", L"/ /a", {{L"a", L""}}},
    {L"colon_then_space_gives_empty_value", L"/k: /j", {{L"k", L""}, {L"j", L""}}},
    {L"unterminated_quote_takes_rest", L"/k:\"a b /j:1", {{L"k", L"a b /j:1"}}},
    {L"lone_quote_at_end", L"/k:\"", {{L"k", L""}}},
    {L"empty_quotes", L"/k:\"\" /j:1", {{L"k", L""}, {L"j", L"1"}}},
    {L"text_after_closing_quote", L"/k:\"a\"b /j:1", {{L"k", L"a"}, {L"j", L"1"}}},
    {L"quote_inside_unquoted_value", L"/k:a\"b /j:1", {{L"k", L"a\"b"}, {L"j", L"1"}}},
    {L"slash_inside_key", L"/a/b", {{L"a/b", L""}}},
    {L"dash_inside_key", L"/a-b:c", {{L"a-b", L"c"}}},
    {L"value_runs_to_space_over_markers", L"/from:4-x/open:2", {{L"from", L"4-x/open:2"}}},
    {L"value_to_end_of_text", L"/from:4", {{L"from", L"4"}}},
    {L"multiple_spaces", L"   /a   /b:1   ", {{L"a", L""}, {L"b", L"1"}}},
    {L"tab_is_not_a_separator", L"/open\t2", {{L"open\t2", L""}}},
    {L"quoted_program_path_keys_are_harmless",
     L"\"/opt/pelorin/pelorin\" /open:2 /from:4",
     {{L"opt/pelorin/pelorin\"", L""}, {L"open", L"2"}, {L"from", L"4"}}},
    {L"windows_program_path",
     L"\"C:\\Program Files\\Pelorin\\Pelorin.exe\" /from:4",
     {{L"from", L"4"}}},
    {L"dash_in_program_name",
     L"\"C:\\x\\my-app.exe\" /open:2",
     {{L"app.exe\"", L""}, {L"open", L"2"}}},
    {L"only_ascii_is_lowered",
     L"/\u00C4B:1 /\u4E2D:\u6587",
     {{L"\u00C4b", L"1"}, {L"\u4E2D", L"\u6587"}}},
    {L"quoted_value_with_colon_and_slash",
     L"/url:\"http://a/b c\" /x",
     {{L"url", L"http://a/b c"}, {L"x", L""}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CmdLineParseTable, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             std::string name;
                             for (const wchar_t* p = info.param.name; *p != 0; ++p) {
                                 // Narrowing unit by unit loses nothing because the row names are
                                 // ASCII.
                                 name.push_back(static_cast<char>(*p));
                             }
                             return name;
                         });

// Null is the one input here that leaves an earlier result in place, both the options and the
// command line.
TEST(CmdLineParser, NullTextReturnsFalseAndKeepsTheOptions) {
    CCmdLineParser parser;
    ASSERT_TRUE(parser.Parse(L"/open:2"));
    EXPECT_FALSE(parser.Parse(static_cast<const wchar_t*>(nullptr)));
    std::wstring value;
    EXPECT_TRUE(parser.GetVal(L"open", value));
    EXPECT_EQ(value, L"2");
    EXPECT_EQ(parser.CommandLine(), L"/open:2");
}

// A text without options returns false just as null does, but it clears the map, so the return
// value alone does not tell whether old options survive.
TEST(CmdLineParser, ParsingAgainReplacesTheOptions) {
    CCmdLineParser parser;
    ASSERT_TRUE(parser.Parse(L"/open:2 /from:4"));
    EXPECT_FALSE(parser.Parse(L"nothing here"));
    EXPECT_TRUE(parser.Options().empty());
    EXPECT_FALSE(parser.HasKey(L"open"));
}

TEST(CmdLineParser, LookupIgnoresCaseOfTheKey) {
    CCmdLineParser parser;
    ASSERT_TRUE(parser.Parse(L"/From:\"4\""));
    std::wstring value;
    EXPECT_TRUE(parser.GetVal(L"FROM", value));
    EXPECT_EQ(value, L"4");
    EXPECT_TRUE(parser.HasKey(L"from"));
    EXPECT_FALSE(parser.GetVal(L"open", value));
    EXPECT_EQ(value, L"4"); // untouched when not found
}

// With case kept, /Open and /open are two keys, so the rule that the first of a repeated key wins
// does not drop the 3.
TEST(CmdLineParser, CaseSensitiveParserKeepsKeysAsWritten) {
    CCmdLineParser parser(true);
    ASSERT_TRUE(parser.Parse(L"/Open:2 /open:3"));
    std::wstring value;
    EXPECT_TRUE(parser.GetVal(L"Open", value));
    EXPECT_EQ(value, L"2");
    EXPECT_TRUE(parser.GetVal(L"open", value));
    EXPECT_EQ(value, L"3");
    EXPECT_FALSE(parser.HasKey(L"OPEN"));
}

// The zero is appended on its own because a plain literal would be cut there on its way into the
// string. The text has 10 units, of which the first 4 are parsed.
TEST(CmdLineParser, StopsAtAnEmbeddedZero) {
    std::wstring text = L"/a:1";
    text.push_back(L'\0');
    text += L" /b:2";
    CCmdLineParser parser;
    ASSERT_TRUE(parser.Parse(text));
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(parser.Options(), (Options{{L"a", L"1"}}));
}

TEST(CmdLineParser, OpenAndFromAsTheApplicationReadsThem) {
    struct Case {
        std::wstring text;
        int open;
        int from;
    };
    const Case cases[] = {
        {L"/open:2 /from:4", 2, 4}, {L"-open 2 /from:x", 0, 0}, {L"/open:2 /open:0", 2, 0},
        {L"/from:", 0, 0},          {L"/FROM:\"17\"", 0, 17},   {L"pelorin", 0, 0},
    };
    // The results of GetVal are ignored on purpose: a missing key leaves the string empty, which
    // reads as 0, just like an empty value or the x in /from:x.
    for (const auto& c : cases) {
        CCmdLineParser parser;
        parser.Parse(c.text);
        std::wstring open, from;
        parser.GetVal(L"open", open);
        parser.GetVal(L"from", from);
        EXPECT_EQ(cf::WToI(open), c.open) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(cf::WToI(from), c.from) << std::string(c.text.begin(), c.text.end());
    }
}

} // namespace
