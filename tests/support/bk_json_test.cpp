/*
 * Pins down how json::Document reads, edits and writes JSON, including where it departs from the
 * standard. Tables of texts drive the parameterized tests: accepted texts are compared with their
 * kind and compact rewriting, refused ones with an error code and position. The writing tests
 * check escaping, key order and layout, often by parsing the output again. The handle tests
 * separate Member and Element, which create or replace what they are asked for, from Find and At,
 * which leave the document as it was.
 */
#include "support/bk_json.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace json = cf::BkJson;

namespace {

// --- reading: accepted texts ---------------------------------------------------------------

struct ParseOk {
    const wchar_t* text;
    json::Kind kind;
    const wchar_t* written; // compact text of the root afterwards
};

class JsonParseOk : public ::testing::TestWithParam<ParseOk> {};

// Success is more than a true result: the error must read code 0 with line and column -1, the
// values that mean no error.
TEST_P(JsonParseOk, ReadsRootOfKind) {
    const ParseOk& c = GetParam();
    json::Document doc;
    ASSERT_TRUE(doc.Parse(c.text)) << "code " << doc.GetError().code;
    EXPECT_EQ(doc.GetKind(), c.kind);
    EXPECT_EQ(doc.ToText(), c.written);
    EXPECT_EQ(doc.GetError().code, 0);
    EXPECT_EQ(doc.GetError().line, -1);
    EXPECT_EQ(doc.GetError().column, -1);
}

// Several cases are looser than standard JSON: leading zeros are dropped, a repeated key keeps its
// last value, and what follows a complete root is ignored. The wrapped number is
// 99999999999999999999 - 5 * 2^64 = 7766279631452241919.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonParseOk,
    ::testing::Values(
        ParseOk{L"42", json::kLongLong, L"42"}, ParseOk{L"-7", json::kLongLong, L"-7"},
        ParseOk{L"007", json::kLongLong, L"7"},
        ParseOk{L"-9223372036854775808", json::kLongLong, L"-9223372036854775808"},
        // Digits beyond 64 bits wrap around silently.
        ParseOk{L"99999999999999999999", json::kLongLong, L"7766279631452241919"},
        ParseOk{L"42abc", json::kLongLong, L"42"}, // text after the root is not examined
        ParseOk{L"true", json::kBool, L"true"}, ParseOk{L"false", json::kBool, L"false"},
        ParseOk{L"truex", json::kBool, L"true"}, ParseOk{L"\"a\\nb\"", json::kString, L"\"a\\nb\""},
        ParseOk{L" \t\r\n\"x\"", json::kString, L"\"x\""},
        ParseOk{L"[1,2]", json::kArray, L"[1,2]"}, ParseOk{L" [ 1 , 2 ] ", json::kArray, L"[1,2]"},
        ParseOk{L"[]", json::kArray, L"[]"}, ParseOk{L"[ ]", json::kArray, L"[]"},
        ParseOk{L"[1]garbage", json::kArray, L"[1]"}, ParseOk{L"{}", json::kObject, L"{}"},
        ParseOk{L"\n{ }", json::kObject, L"{}"},
        ParseOk{L"{\"a\":1,\"a\":2}", json::kObject, L"{\"a\":2}"},
        ParseOk{L"{ \"b\" : null , \"a\" : [ true , false , \"s\" ] , \"c\" : { } }", json::kObject,
                L"{\"a\":[true,false,\"s\"],\"b\":null,\"c\":{}}"},
        ParseOk{L"[-0,00012,[[]],{\"k\":[{}]}]", json::kArray, L"[0,12,[[]],{\"k\":[{}]}]"},
        // Control characters inside strings are taken as they are (and escaped on writing).
        ParseOk{L"[\"a\tb\"]", json::kArray, L"[\"a\\tb\"]"},
        // The text ends at its first NUL.
        ParseOk{L"[1]\0[", json::kArray, L"[1]"}));

// --- reading: refused texts ----------------------------------------------------------------

struct ParseFail {
    // Owns its characters, unlike the pointer in ParseOk, because the nesting case builds its text
    // at run time.
    std::wstring text;
    int code;
    // Line and column both count from 1, and a CR LF pair ends one line, not two.
    int line;
    int column;
};

class JsonParseFail : public ::testing::TestWithParam<ParseFail> {};

// A failed parse must leave no partial tree behind, so the root is checked as well as the error.
TEST_P(JsonParseFail, RecordsErrorOfTheObjectAttempt) {
    const ParseFail& c = GetParam();
    json::Document doc;
    EXPECT_FALSE(doc.Parse(c.text));
    EXPECT_EQ(doc.Root(), nullptr);
    EXPECT_TRUE(doc.IsEmpty());
    EXPECT_EQ(doc.GetError().code, c.code);
    EXPECT_EQ(doc.GetError().line, c.line);
    EXPECT_EQ(doc.GetError().column, c.column);
}

// Builds an object around the given number of arrays, so the total depth is one more: Nested(2) is
// {"a":[[]]}.
std::wstring Nested(int arrays) {
    return L"{\"a\":" + std::wstring(static_cast<size_t>(arrays), L'[') +
           std::wstring(static_cast<size_t>(arrays), L']') + L"}";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonParseFail,
    ::testing::Values(
        // Fractions are not numbers here; the last attempt (object) reports "{" expected.
        ParseFail{L"[1.5]", 1, 1, 1}, ParseFail{L"null", 1, 1, 1}, ParseFail{L"", 1, 1, 1},
        ParseFail{L"-", 1, 1, 1}, ParseFail{L"  42", 1, 1, 3}, ParseFail{L"  \n  [1.5]", 1, 2, 3},
        ParseFail{L"{\"a\":1.5}", 7, 1, 7}, ParseFail{L"{\"a\" 1}", 6, 1, 6},
        ParseFail{L"{a:1}", 3, 1, 2}, ParseFail{L"{\"a\":1,}", 3, 1, 8},
        ParseFail{L"{\"abc", 4, 1, 6}, ParseFail{L"{\"a\":\"x", 4, 1, 8},
        ParseFail{L"{\"a\\x\":1}", 8, 1, 5}, ParseFail{L"{\"a\":\"\\u12G4\"}", 8, 1, 11},
        ParseFail{L"{\"a\":\"\\u0000\"}", 8, 1, 13}, ParseFail{L"{\"a\":\"\\u12\"}", 8, 1, 11},
        ParseFail{L"{\"a\":\"\\", 8, 1, 8}, ParseFail{L"{\"a\":-}", 9, 1, 6},
        ParseFail{L"{\"a\":-", 5, 1, 7}, ParseFail{L"{\"a\":tru}", 9, 1, 6},
        ParseFail{L"{\"a\":nul}", 9, 1, 6}, ParseFail{L"{\"a\":x}", 9, 1, 6},
        ParseFail{L"{\"a\":[1 2]}", 7, 1, 9}, ParseFail{L"{\"a\":[1,]}", 9, 1, 9},
        ParseFail{L"{\"a\":[", 9, 1, 7}, ParseFail{L"{\"a\":1", 7, 1, 7},
        ParseFail{L"{\"a\":[-1e5]}", 7, 1, 9},
        ParseFail{L"{\r\n  \"a\" : 1,\n  \"b\" : ?\n}", 9, 3, 9},
        ParseFail{L"{\"a\":{\"b\":{\"c\" 1}}}", 6, 1, 16},
        // Nesting deeper than the limit is an unreadable value at the container one too deep.
        ParseFail{Nested(json::kMaxDepth), 9, 1, 5 + json::kMaxDepth}));

// The outer object takes one level, so kMaxDepth - 1 arrays reach the limit exactly.
TEST(JsonDepth, AcceptsNestingUpToTheLimit) {
    json::Document doc;
    EXPECT_TRUE(doc.Parse(Nested(json::kMaxDepth - 1)));
}

TEST(JsonDepth, HostileNestingFailsWithoutExhaustingTheStack) {
    // As a root, these arrays end in code 1, since the error kept is that of the later object
    // attempt. Wrapping them in an object is what lets the code 9 of the nesting itself show.
    const std::wstring deep(1'000'000, L'[');
    json::Document doc;
    EXPECT_FALSE(doc.Parse(deep));
    EXPECT_EQ(doc.GetError().code, 1);
    EXPECT_FALSE(doc.Parse(L"{\"a\":" + deep));
    EXPECT_EQ(doc.GetError().code, 9);
}

// The same document is reused on purpose: neither the old error nor the half-read object may leak
// into the next parse.
TEST(JsonParse, SuccessAfterFailureClearsTheError) {
    json::Document doc;
    EXPECT_FALSE(doc.Parse(L"{\"a\":"));
    EXPECT_NE(doc.GetError().code, 0);
    EXPECT_TRUE(doc.Parse(L"[1,2]"));
    EXPECT_EQ(doc.GetError().code, 0);
    ASSERT_EQ(doc.Size(), 2);
    EXPECT_EQ(doc.At(0).GetKind(), json::kLongLong);
    EXPECT_EQ(doc.At(1).GetInt64(), 2);
}

// --- strings and escapes -------------------------------------------------------------------

struct Escape {
    const wchar_t* text;    // a JSON string
    std::wstring value;     // what it reads as
    const wchar_t* written; // how it is written back
};

class JsonEscape : public ::testing::TestWithParam<Escape> {};

TEST_P(JsonEscape, ReadsAndWritesBack) {
    const Escape& c = GetParam();
    json::Document doc;
    ASSERT_TRUE(doc.Parse(c.text));
    // Must stop the test here, since building a std::wstring from a null pointer is undefined.
    ASSERT_NE(doc.GetString(), nullptr);
    EXPECT_EQ(std::wstring(doc.GetString()), c.value);
    EXPECT_EQ(doc.ToText(), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonEscape,
    ::testing::Values(
        Escape{L"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", L"\"/\\\b\f\n\r\t",
               L"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\""},
        Escape{L"\"\\u00E9\\u00e9\\u4e2D\"", L"\u00e9\u00e9\u4e2d", L"\"\\u00e9\\u00e9\u4e2d\""},
        Escape{L"\"\\u0001\\u001f\\u007F\\u00ff\\u0100\"", L"\x01\x1f\x7f\xff\u0100",
               L"\"\\u0001\\u001f\\u007f\\u00ff\u0100\""},
        Escape{L"\"/\"", L"/", L"\"\\/\""},
        // An escaped surrogate pair is one character; a lone surrogate stays as it is.
        Escape{L"\"\\ud83d\\ude00!\"", L"\U0001F600!", L"\"\U0001F600!\""},
        Escape{L"\"\\ud83dx\"", std::wstring(1, static_cast<wchar_t>(0xD83D)) + L"x",
               L"\"\xD83Dx\""},
        Escape{L"\"\u4e2d\u6587\"", L"\u4e2d\u6587", L"\"\u4e2d\u6587\""}));

TEST(JsonWrite, EscapesEveryControlAndLatin1Character) {
    json::Document doc;
    std::wstring all;
    // Starts at 1 because a NUL would end the text, and runs past 0xFF to show that escaping stops
    // there.
    for (wchar_t c = 1; c < 0x120; ++c)
        all += c;
    doc.Member(L"s").SetString(all);
    const std::wstring text = doc.ToText();
    for (wchar_t c = 1; c < 0x120; ++c) {
        const bool escaped =
            c < 32 || (c >= 127 && c <= 255) || c == L'"' || c == L'/' || c == L'\\';
        // Nothing is checked directly for the escaped characters below 127: a quote, slash or
        // backslash still appears in the text as part of its own escape. The round trip at the end
        // covers them.
        if (!escaped) {
            EXPECT_NE(text.find(c), std::wstring::npos) << static_cast<int>(c);
        } else if (c >= 127) {
            EXPECT_EQ(text.find(c), std::wstring::npos) << static_cast<int>(c);
        }
    }
    json::Document back;
    ASSERT_TRUE(back.Parse(text));
    EXPECT_EQ(std::wstring(back.Find(L"s").GetString()), all);
}

// --- writing -------------------------------------------------------------------------------

const wchar_t kSample[] =
    L"{\"h\":{},\"g\":[{}],\"f\":[3],\"e\":[],\"c\":{\"d\":\"x\"},\"b\":[1,2],\"a\":1}";

TEST(JsonWrite, CompactHasNoSpacesAndKeysInOrder) {
    json::Document doc;
    // kSample lists its keys from h down to a, so output in the order of the input would fail.
    ASSERT_TRUE(doc.Parse(kSample));
    EXPECT_EQ(doc.ToText(),
              L"{\"a\":1,\"b\":[1,2],\"c\":{\"d\":\"x\"},\"e\":[],\"f\":[3],\"g\":[{}],\"h\":{}}");
}

TEST(JsonWrite, PrettyPrintsWithCrLfAndIndentation) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(kSample));
    // The last two arguments are the starting indentation and the spaces added per level. An empty
    // array or one holding a single number stays on one line, while an empty object still takes
    // two. Between elements come a comma, a space and the full indentation again, hence the five
    // spaces before the 2.
    EXPECT_EQ(doc.ToText(true, 0, 2), L"{\r\n"
                                      L"  \"a\" : 1,\r\n"
                                      L"  \"b\" : [\r\n"
                                      L"    1,     2\r\n"
                                      L"  ],\r\n"
                                      L"  \"c\" : {\r\n"
                                      L"    \"d\" : \"x\"\r\n"
                                      L"  },\r\n"
                                      L"  \"e\" : [],\r\n"
                                      L"  \"f\" : [3],\r\n"
                                      L"  \"g\" : [\r\n"
                                      L"    {\r\n"
                                      L"    }\r\n"
                                      L"  ],\r\n"
                                      L"  \"h\" : {\r\n"
                                      L"  }\r\n"
                                      L"}");
}

TEST(JsonWrite, PrettyStartsAtTheGivenIndentation) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(L"{\"k\":true,\"l\":[\"a\",\"b\"]}"));
    // Starting at 3 with a step of 1, members stand at 4 spaces, array elements at 5 and the
    // closing brace at 3. The opening brace gets none, so the text can follow something already on
    // its line.
    EXPECT_EQ(doc.ToText(true, 3, 1), L"{\r\n"
                                      L"    \"k\" : true,\r\n"
                                      L"    \"l\" : [\r\n"
                                      L"     \"a\",      \"b\"\r\n"
                                      L"    ]\r\n"
                                      L"   }");
}

TEST(JsonWrite, IntegersOfBothWidths) {
    json::Document doc;
    doc.Member(L"i32").SetInt(INT32_MIN);
    doc.Member(L"i64").SetInt64(INT64_MAX);
    doc.Member(L"neg").SetInt(-5);
    EXPECT_EQ(doc.ToText(), L"{\"i32\":-2147483648,\"i64\":9223372036854775807,\"neg\":-5}");
    // SetInt keeps a 32-bit kind of its own, whereas parsed integers are kLongLong, so writing and
    // reading back changes the kind but not the value.
    EXPECT_EQ(doc.Find(L"i32").GetKind(), json::kLong);
    EXPECT_EQ(doc.Find(L"neg").GetInt64(), -5); // sign-extended
    EXPECT_EQ(doc.Find(L"i64").GetKind(), json::kLongLong);
}

TEST(JsonWrite, KeysOrderedByUtf16CodeUnits) {
    json::Document doc;
    // By code point U+E000 would come before U+1F600; comparing code units reverses them because
    // the surrogate D83D is smaller than E000.
    ASSERT_TRUE(doc.Parse(L"{\"\\ue000\":1,\"\\ud83d\\ude00\":2,\"b\":3,\"B\":4,\"\":5}"));
    // "" < "B" < "b" < U+1F600 (D83D DE00) < U+E000.
    EXPECT_EQ(doc.ToText(), L"{\"\":5,\"B\":4,\"b\":3,\"\U0001F600\":2,\"\ue000\":1}");
}

TEST(JsonWrite, RoundTripIsStable) {
    const wchar_t* text =
        L"{\"list\":[{\"name\":\"deepseek-r1:1.5b\",\"cpu\":4,\"tips\":\"\u63a8\u8350\","
        L"\"path\":\"a\\/b\\\\c\"},{\"gpu\":-1}],\"on\":true,\"off\":false,"
        L"\"none\":null}";
    json::Document first;
    ASSERT_TRUE(first.Parse(text));
    for (bool pretty : {false, true}) {
        const std::wstring written = first.ToText(pretty, 0, 4);
        json::Document second;
        ASSERT_TRUE(second.Parse(written)) << pretty;
        // Writing what was just read must give the same characters in either layout. The compact
        // comparison after it shows that the content survived too, not merely the layout.
        EXPECT_EQ(second.ToText(pretty, 0, 4), written);
        EXPECT_EQ(second.ToText(), first.ToText());
    }
}

// --- handles -------------------------------------------------------------------------------

TEST(JsonHandle, ElementBeyondTheEndExtendsWithNulls) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(L"[]"));
    // Asking is enough to change the array: indexes 0 to 3 are created as nulls.
    json::Handle fourth = doc.Element(3);
    EXPECT_EQ(fourth.GetKind(), json::kNull);
    // A handle to a null value is not an empty handle; the empty one refers to no value at all.
    EXPECT_FALSE(fourth.IsEmpty());
    EXPECT_EQ(doc.Size(), 4);
    EXPECT_EQ(doc.ToText(), L"[null,null,null,null]");
    EXPECT_EQ(fourth.Get()->Index(), 3);
}

TEST(JsonHandle, GetInt64OnOtherKindsIsZero) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(L"{\"s\":\"12\",\"b\":true,\"n\":null,\"o\":{},\"a\":[1]}"));
    // The string "12" is not converted, and a missing key also gives 0, so a zero alone does not
    // tell whether a number was there.
    for (const wchar_t* key : {L"s", L"b", L"n", L"o", L"a", L"missing"})
        EXPECT_EQ(doc.Find(key).GetInt64(), 0) << key;
    // The std::wstring on the right makes this compare characters instead of pointers.
    EXPECT_EQ(doc.Find(L"s").GetString(), std::wstring(L"12"));
    EXPECT_EQ(doc.Find(L"b").GetString(), nullptr);
}

TEST(JsonHandle, MemberOnDocumentWithoutRootMakesAnObject) {
    json::Document doc;
    json::Handle a = doc.Member(L"a");
    EXPECT_EQ(a.GetKind(), json::kNull);
    EXPECT_TRUE(a.SetString(L"x"));
    // The new member b starts as null and turns into an object when its own member is asked for.
    doc.Member(L"b").Member(L"c").SetInt64(7);
    EXPECT_EQ(doc.ToText(), L"{\"a\":\"x\",\"b\":{\"c\":7}}");
    EXPECT_TRUE(doc.HasMember(L"b"));
    // Only direct members count; c lies one level down, inside b.
    EXPECT_FALSE(doc.HasMember(L"c"));
}

TEST(JsonHandle, ElementOnDocumentWithoutRootMakesAnArray) {
    json::Document doc;
    // Index 1 on an empty document creates the array and fills index 0 with null.
    doc.Element(1).SetBool(true);
    EXPECT_EQ(doc.ToText(), L"[null,true]");
}

TEST(JsonHandle, ValueInAContainerIsReplacedByTheKindAsked) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(L"{\"a\":1,\"b\":[5,\"s\"]}"));
    json::Handle a = doc.Member(L"a");
    json::Handle inner = a.Member(L"x");
    inner.SetInt(2);
    EXPECT_EQ(a.GetKind(), json::kObject); // the handle follows its replaced value
    // Element(1) is the string "s", which gives way to an array of three, while its neighbour 5
    // stays. The replacement keeps index 1, as checked below.
    doc.Member(L"b").Element(1).Element(2).SetString(L"z");
    EXPECT_EQ(doc.ToText(), L"{\"a\":{\"x\":2},\"b\":[5,[null,null,\"z\"]]}");
    EXPECT_EQ(doc.Member(L"b").Element(1).Get()->Index(), 1);
}

// Values inside a container are replaced to suit the request, but a scalar root is not: 42
// survives both calls.
TEST(JsonHandle, NonContainerRootGivesTheEmptyHandle) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(L"42"));
    EXPECT_TRUE(doc.Member(L"x").IsEmpty());
    EXPECT_TRUE(doc.Element(0).IsEmpty());
    EXPECT_EQ(doc.ToText(), L"42");
}

TEST(JsonHandle, NegativeIndexAndEmptyHandles) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(L"[1]"));
    // A negative index neither counts from the end nor extends the array.
    EXPECT_TRUE(doc.Element(-1).IsEmpty());
    EXPECT_EQ(doc.Size(), 1);

    // A default handle can be used without a check first: reads give null, 0 or empty results,
    // setters return false, and Member and Element give further empty handles.
    json::Handle none;
    EXPECT_EQ(none.GetKind(), json::kNull);
    EXPECT_EQ(none.GetString(), nullptr);
    EXPECT_EQ(none.GetInt64(), 0);
    EXPECT_FALSE(none.HasMember(L"a"));
    EXPECT_TRUE(none.Member(L"a").IsEmpty());
    EXPECT_TRUE(none.Element(0).IsEmpty());
    EXPECT_FALSE(none.SetInt(1));
    EXPECT_EQ(none.ToText(), L"");
}

TEST(JsonHandle, LookupsDoNotChangeTheDocument) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(L"{\"a\":[1]}"));
    EXPECT_TRUE(doc.Find(L"zz").IsEmpty());
    // Unlike Element(5), At(5) does not extend the array. At on the object root is empty too,
    // since objects are not reached by index.
    EXPECT_TRUE(doc.Find(L"a").At(5).IsEmpty());
    EXPECT_TRUE(doc.At(0).IsEmpty());
    EXPECT_EQ(doc.Find(L"a").At(0).GetInt64(), 1);
    EXPECT_EQ(doc.ToText(), L"{\"a\":[1]}");
    EXPECT_EQ(doc.Keys(), std::vector<std::wstring>{L"a"});
}

TEST(JsonHandle, SettingTheRootReplacesIt) {
    json::Document doc;
    ASSERT_TRUE(doc.Parse(L"[1,2]"));
    // Setting a value on the document itself replaces the whole root, even a container, where
    // Member and Element would refuse a root of the wrong kind.
    EXPECT_TRUE(doc.SetString(L"root"));
    EXPECT_EQ(doc.ToText(), L"\"root\"");
    doc.Clear();
    EXPECT_TRUE(doc.IsEmpty());
    EXPECT_EQ(doc.ToText(), L"");
}

} // namespace
