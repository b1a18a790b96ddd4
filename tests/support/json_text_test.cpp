/*
 * Checks JSON functions that work on the text itself: IsValid judges it, Find, Elements and Root
 * locate values in it, StringValue and FindString decode them, and Set and Append return edited
 * copies. The inputs stress what a parse and rewrite would damage: unpaired surrogates, duplicate
 * keys, deep nesting and irregular layout. The edit tests therefore compare whole documents byte
 * for byte.
 */
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace json = cf::json_text;

namespace {

// Deep(3) is [[[]]], so the text has two bytes per level.
std::string Deep(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// DeepObject(2) is {"a":{"a":1}}: each level opens with a key, and the closing braces follow the
// innermost 1.
std::string DeepObject(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
}

TEST(JsonTextTest, AcceptsExactlyWhatJsonParseAccepts) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // In the raw strings the backslashes reach the checker as written. With 200000 levels, a
    // checker that called itself once per level could run out of stack. The unclosed case cuts 20
    // brackets to 15, leaving ten opened and five closed. JSON counts just space, tab, LF and CR
    // as blanks, hence the refused vertical tab.
    const Case cases[] = {
        {"object", R"( {"a": [1, -0, 0.5, 1E+5, 2e-3, true, false, null, "x"]} )", true},
        {"lone high surrogate", R"({"t":"\ud83d"})", true},
        {"lone low surrogate", R"(["y\udc00z"])", true},
        {"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"])", true},
        {"raw bytes above 0x7f", "[\"\xff\xfe caf\xc3\xa9\"]", true},
        {"nesting far beyond 1000", Deep(200000), true},
        {"deep objects", DeepObject(5000), true},
        {"a bare scalar", " 12 ", true},
        {"empty", "", false},
        {"byte order mark", "\xef\xbb\xbf{}", false},
        {"trailing comma in array", "[1,]", false},
        {"trailing comma in object", R"({"a":1,})", false},
        {"leading zero", "[01]", false},
        {"bare point", "[1.]", false},
        {"point first", "[.5]", false},
        {"plus sign", "[+1]", false},
        {"single quotes", "['a']", false},
        {"control character in a string", "[\"a\tb\"]", false},
        {"unknown escape", R"(["\x41"])", false},
        {"short unicode escape", R"(["\u12"])", false},
        {"NaN", "[NaN]", false},
        {"comment", "[1] // note", false},
        {"two values", "1 2", false},
        {"unclosed", Deep(10).substr(0, 15), false},
        {"key not a string", "{a:1}", false},
        {"vertical tab as space", "[\v1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::IsValid(c.text), c.valid);
    }
    // The position is a byte offset from 0. The comma after 2 is at 11 and the bracket at 12,
    // where a value was due.
    std::size_t at = 0;
    EXPECT_FALSE(json::IsValid(R"({"a": [1, 2,]})", &at));
    EXPECT_EQ(at, 12u);
}

TEST(JsonTextTest, StringsDecodeAsJavaScriptSeesThem) {
    const std::string text =
        R"({"a":"x\ud83d\u0041BC","b":"\ud83d\ude00","c":"y\udc00z","a":"last","e":"\u00e9\/"})";
    ASSERT_TRUE(json::IsValid(text));
    // The unpaired surrogate stays one unit: the letter after it is kept.
    EXPECT_EQ(json::StringValue(text, *json::Find(text, {"b"})), "\xf0\x9f\x98\x80");
    EXPECT_EQ(json::FindString(text, {"c"}), "y\xed\xb0\x80z");
    EXPECT_EQ(json::FindString(text, {"e"}), "\xc3\xa9/");
    EXPECT_EQ(json::FindString(text, {"a"}), "last"); // the last of duplicate keys
    // The first value of the duplicate key cannot be reached by Find, which takes the last, so the
    // same string is tested as an array element.
    const std::string first = R"(["x\ud83d\u0041BC"])";
    // The literal is split because A, B and C are hex digits and would otherwise be read as part
    // of the \xbd escape.
    EXPECT_EQ(json::StringValue(first, json::Elements(first, json::Root(first))[0]), "x\xed\xa0\xbd"
                                                                                     "ABC");
    // A key written with escapes is the same key.
    EXPECT_EQ(json::FindString(R"({"\u0073ettings":{"k":"v"}})", {"settings", "k"}), "v");
    // The path leads to the number 1, and FindString gives nothing for a value that is no string.
    // The next line steps into an array, which has no members to find.
    EXPECT_FALSE(json::FindString(R"({"a":{"b":1}})", {"a", "b"}));
    EXPECT_FALSE(json::Find(R"({"a":[]})", {"a", "b"}));
}

TEST(JsonTextTest, QuotedTextIsWellFormedWithPlainEscapes) {
    EXPECT_EQ(json::Quote("a\"b\\c\n\x01 \xe6\x97\x85"), "\"a\\\"b\\\\c\\n\\u0001 \xe6\x97\x85\"");
    // An unpaired surrogate's bytes and a stray byte are not written as they are.
    EXPECT_EQ(json::Quote("y\xed\xb0\x80z\xff"), "\"y\xef\xbf\xbdz\xef\xbf\xbd\"");
}

TEST(JsonTextTest, EditsChangeOnlyTheValueTheyName) {
    // This member holds unpaired surrogates, an escaped letter and 3000 nested arrays, which
    // decoding and writing again could alter. It must come through both edits untouched.
    const std::string history =
        std::string(R"("s":[{"t":"x\ud83d\u0041BC","n":)") + Deep(3000) + R"(}, "y\udc00z"])";
    const std::string text = "{\n\t" + history + ",\n\t\"settings\": {\n\t\t\"host\": \"old\",\n" +
                             "\t\t\"keep\": [1,2]\n\t},\n\t\"v\": 7\n}";
    ASSERT_TRUE(json::IsValid(text));

    // A member that is there: its value's bytes only.
    std::string edited = *json::Set(text, {"settings", "host"}, "\"new\"");
    std::string expected = text;
    expected.replace(expected.find("\"old\""), 5, "\"new\"");
    EXPECT_EQ(edited, expected);

    // A missing member goes after the last one, laid out as it is.
    edited = *json::Set(text, {"settings", "p", "q"}, "1");
    expected = text;
    // The new member repeats the comma, line feed and two tabs that separate host from keep. The
    // missing p is created on the way as an object holding q. The 5 is the length of [1,2].
    expected.insert(expected.find("[1,2]") + 5, ",\n\t\t\"p\": {\"q\":1}");
    EXPECT_EQ(edited, expected);
    ASSERT_TRUE(json::IsValid(edited));

    // A value on the way that is not an object becomes one; an empty object gets its first.
    EXPECT_EQ(*json::Set(R"({"a":"x","b":1})", {"a", "c"}, "2"), R"({"a":{"c":2},"b":1})");
    EXPECT_EQ(*json::Set(R"({ })", {"a"}, "2"), R"({"a":2 })");
    // With duplicate keys Set goes into the last one, the same one that Find reads.
    EXPECT_EQ(*json::Set(R"({"a":1,"a":{}})", {"a", "b"}, "2"), R"({"a":1,"a":{"b":2}})");
    // A value inside the document may be turned into an object, but a root that is an array is
    // not, and Set gives nothing.
    EXPECT_FALSE(json::Set("[1]", {"a"}, "2"));

    const std::string list = R"({"m": [ {"id":1},
      {"id":2}]})";
    // The separator between the existing elements, a comma with line feed and indent, is used
    // again before the new one.
    EXPECT_EQ(json::Append(list, *json::Find(list, {"m"}), "3"), R"({"m": [ {"id":1},
      {"id":2},
      3]})");
    // An empty array has no separator to copy, so the element goes right behind the bracket and
    // the blank stays after it.
    EXPECT_EQ(json::Append("[ ]", json::Root("[ ]"), "3"), "[3 ]");
}

} // namespace
