/*
 * Checks the registry export text format in memory, without touching a file. Values pass through
 * EncodeValue into a type number and raw bytes, SetValue places them in a Document, Format turns
 * that into text, and Parse and DecodeValue lead back again. Some tests follow the whole circle,
 * others enter it halfway with literal text or inspect the Document directly. A table of accepted
 * and refused inputs pins down how strict the parser is. Each test builds its own Document, so the
 * tests share no state and can run in any order.
 */
#include "platform/reg_format.h"

#include <gtest/gtest.h>

namespace platform::reg {
namespace {

// The root name is handed to Format and Parse and is not part of the stored paths. A key path of
// L"a" in these tests therefore appears in the text as [HKEY_CURRENT_USER\a].
constexpr std::wstring_view kRoot = L"HKEY_CURRENT_USER";

// Supplies a valid header and blank line, so that the body alone decides whether a case parses.
std::string File(const std::string& body) {
    return std::string(kHeader) + "\n\n" + body;
}

// Folds two outcomes into one: nullopt means either that no such value exists or that its bytes do
// not decode to a RegValue. A test that must tell them apart has to look at the entry or at the
// formatted text.
std::optional<RegValue> ReadFrom(const Document& d, std::wstring_view key, std::wstring_view name) {
    const Entry* e = FindValue(d, key, name);
    return e ? DecodeValue(*e) : std::nullopt;
}

TEST(RegFormat, WritesTheExportFormat) {
    Document d;
    // Only the data of the encoded entry is used here, so its own name stays empty; SetValue
    // receives the real name and the type separately.
    ASSERT_TRUE(SetValue(d, L"Software\\Pelorin", L"key_ds_install_dir", kTypeString,
                         EncodeValue(L"", {RegType::String, L"C:\\Voro \"DSAi\"", 0})->data));
    ASSERT_TRUE(SetValue(d, L"Software\\Pelorin", L"", kTypeString,
                         EncodeValue(L"", {RegType::String, L"def", 0})->data));
    ASSERT_TRUE(SetValue(d, L"Software\\Pelorin", L"n", kTypeDword,
                         EncodeValue(L"", {RegType::Dword, L"", 42})->data));
    // The three characters of %A% become 25,00,41,00,25,00 in little-endian UTF-16, and the
    // terminator adds the final 00,00 seen below.
    ASSERT_TRUE(SetValue(d, L"Software\\Pelorin", L"e", kTypeExpandString,
                         EncodeValue(L"", {RegType::ExpandString, L"%A%", 0})->data));
    // The exact comparison fixes several rules at once: the parent key Software gets a section
    // although nobody set it, values stay in the order they were added, the empty name is written
    // as @, and 42 is padded to eight hex digits as 0000002a.
    EXPECT_EQ(Format(d, kRoot), "Windows Registry Editor Version 5.00\n"
                                "\n"
                                "[HKEY_CURRENT_USER\\Software]\n"
                                "\n"
                                "[HKEY_CURRENT_USER\\Software\\Pelorin]\n"
                                "\"key_ds_install_dir\"=\"C:\\\\Voro \\\"DSAi\\\"\"\n"
                                "@=\"def\"\n"
                                "\"n\"=dword:0000002a\n"
                                "\"e\"=hex(2):25,00,41,00,25,00,00,00\n"
                                "\n");
}

struct ParseCase {
    // Also becomes the test's name, so two labels must still differ after spaces and punctuation
    // have turned into underscores.
    const char* label;
    std::string text;
    bool ok;
};

class RegParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RegParse, AcceptsExportsAndRefusesAnythingElse) {
    EXPECT_EQ(Parse(GetParam().text, kRoot).has_value(), GetParam().ok) << GetParam().label;
}

// Cases built with File have a good header, so their body decides. In "invalid utf8", C3 opens a
// two-byte sequence that 28 cannot continue. In "nul byte" the zero is added as a char, because a
// plain literal converted to std::string would end there. In "bad escape" the file holds a single
// backslash before the d, which is not a permitted escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegParse,
    ::testing::Values(
        ParseCase{"header only", File(""), true},
        ParseCase{"bom and crlf",
                  "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_CURRENT_USER\\A]\r\n\"x\"=\"1\"\r\n",
                  true},
        ParseCase{"root section", File("[HKEY_CURRENT_USER]\n@=\"r\"\n"), true},
        ParseCase{"root in other case", File("[hkey_current_user\\a]\n"), true},
        ParseCase{"comment", File("; hand note\n[HKEY_CURRENT_USER\\a]\n"), true},
        ParseCase{"dword short", File("[HKEY_CURRENT_USER\\a]\n\"d\"=dword:2A\n"), true},
        ParseCase{"binary kept", File("[HKEY_CURRENT_USER\\a]\n\"b\"=hex:01,ff\n"), true},
        ParseCase{"wrapped hex", File("[HKEY_CURRENT_USER\\a]\n\"b\"=hex(7):41,00,\\\n  00,00\n"),
                  true},
        ParseCase{"empty", "", false}, ParseCase{"garbage", "\x01\x02garbage\xff", false},
        ParseCase{"regedit4", "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n", false},
        ParseCase{"value before key", File("\"x\"=\"1\"\n"), false},
        ParseCase{"other root", File("[HKEY_LOCAL_MACHINE\\a]\n"), false},
        ParseCase{"deletion", File("[-HKEY_CURRENT_USER\\a]\n"), false},
        ParseCase{"value deletion", File("[HKEY_CURRENT_USER\\a]\n\"x\"=-\n"), false},
        ParseCase{"empty key part", File("[HKEY_CURRENT_USER\\a\\\\b]\n"), false},
        ParseCase{"unclosed section", File("[HKEY_CURRENT_USER\\a\n"), false},
        ParseCase{"unterminated text", File("[HKEY_CURRENT_USER\\a]\n\"x\"=\"1\n"), false},
        ParseCase{"bad escape", File("[HKEY_CURRENT_USER\\a]\n\"x\"=\"C:\\dir\"\n"), false},
        ParseCase{"dword too long", File("[HKEY_CURRENT_USER\\a]\n\"d\"=dword:123456789\n"), false},
        ParseCase{"bad hex byte", File("[HKEY_CURRENT_USER\\a]\n\"b\"=hex:1g\n"), false},
        ParseCase{"hex continues past end", File("[HKEY_CURRENT_USER\\a]\n\"b\"=hex:01,\\"), false},
        ParseCase{"junk after value", File("[HKEY_CURRENT_USER\\a]\n\"x\"=\"1\" junk\n"), false},
        ParseCase{"stray line", File("[HKEY_CURRENT_USER\\a]\nhello\n"), false},
        ParseCase{"invalid utf8", File("[HKEY_CURRENT_USER\\a]\n\"x\"=\"\xC3\x28\"\n"), false},
        ParseCase{"nul byte", File(std::string("[HKEY_CURRENT_USER\\a]\n\"x\"=\"") + '\0' + "\"\n"),
                  false},
        ParseCase{"key part too long", File("[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\n"),
                  false}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names: "bom and crlf"
        // becomes "bom_and_crlf".
        std::string name = info.param.label;
        for (char& c : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST(RegFormat, ReadsTypesAsWritten) {
    auto d = Parse(File("[HKEY_CURRENT_USER\\Software\\Pelorin]\n"
                        "\"s\"=\"a \\\\ \\\" b\"\n"
                        "\"d\"=dword:0000002a\n"
                        "\"e\"=hex(2):25,00,58,00,25,00,00,00\n"
                        "@=\"default\"\n"),
                   kRoot);
    ASSERT_TRUE(d);
    // Looks up both key and value in another case than the text uses, so the lookup itself has to
    // ignore case.
    auto s = ReadFrom(*d, L"software\\pelorin", L"S");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, RegType::String);
    EXPECT_EQ(s->text, L"a \\ \" b");
    auto dw = ReadFrom(*d, L"Software\\Pelorin", L"d");
    ASSERT_TRUE(dw);
    EXPECT_EQ(dw->type, RegType::Dword);
    EXPECT_EQ(dw->dword, 42u);
    auto e = ReadFrom(*d, L"Software\\Pelorin", L"e");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, RegType::ExpandString);
    // The eight bytes hold %X% and a terminator; the decoded text must have three characters,
    // without the terminator.
    EXPECT_EQ(e->text, L"%X%");
    // An empty name addresses the default value, which the file writes as @.
    auto def = ReadFrom(*d, L"Software\\Pelorin", L"");
    ASSERT_TRUE(def);
    EXPECT_EQ(def->text, L"default");
}

TEST(RegFormat, OtherTypesSurviveButDoNotRead) {
    // The last value carries the dword type but only two bytes. It cannot be decoded as a number,
    // and it has to stay in the hex(4) form because the dword: form would invent the lacking
    // bytes.
    std::string text = File("[HKEY_CURRENT_USER\\a]\n"
                            "\"bin\"=hex:01,02,03\n"
                            "\"multi\"=hex(7):41,00,00,00,00,00\n"
                            "\"q\"=hex(b):01,00,00,00,00,00,00,00\n"
                            "\"shortdword\"=hex(4):01,02\n");
    auto d = Parse(text, kRoot);
    ASSERT_TRUE(d);
    EXPECT_FALSE(ReadFrom(*d, L"a", L"bin"));
    EXPECT_FALSE(ReadFrom(*d, L"a", L"multi"));
    EXPECT_FALSE(ReadFrom(*d, L"a", L"shortdword"));
    // Changing the document between parsing and formatting shows that an edit to one value leaves
    // undecodable neighbours byte for byte intact. The data is 1 in little-endian order.
    ASSERT_TRUE(SetValue(*d, L"a", L"new", kTypeDword, {1, 0, 0, 0}));
    std::string again = Format(*d, kRoot);
    EXPECT_NE(again.find("\"bin\"=hex:01,02,03\n"), std::string::npos);
    EXPECT_NE(again.find("\"multi\"=hex(7):41,00,00,00,00,00\n"), std::string::npos);
    EXPECT_NE(again.find("\"q\"=hex(b):01,00,00,00,00,00,00,00\n"), std::string::npos);
    EXPECT_NE(again.find("\"shortdword\"=hex(4):01,02\n"), std::string::npos);
}

TEST(RegFormat, TextThatCannotBeQuotedRoundTripsAsHex) {
    // These strain the writer in different ways: control characters that would break a quoted
    // line, a character that needs a surrogate pair in UTF-16, a long text, and an empty one that
    // must not be mistaken for a missing value.
    const std::wstring texts[] = {L"line\nbreak", L"tab\there", L"emoji \U0001F600 and 中文",
                                  std::wstring(3000, L'x'), L""};
    for (const std::wstring& text : texts) {
        Document d;
        // Both types go into the same document under the same name, so the second pass also checks
        // that overwriting replaces the type together with the data.
        for (RegType type : {RegType::String, RegType::ExpandString}) {
            auto entry = EncodeValue(L"v", {type, text, 0});
            ASSERT_TRUE(entry);
            ASSERT_TRUE(SetValue(d, L"k", L"v", entry->type, entry->data));
            auto parsed = Parse(Format(d, kRoot), kRoot);
            ASSERT_TRUE(parsed);
            auto value = ReadFrom(*parsed, L"k", L"v");
            ASSERT_TRUE(value);
            EXPECT_EQ(value->type, type);
            EXPECT_EQ(value->text, text);
        }
    }
}

TEST(RegFormat, NamesKeepTheirFirstCaseAndCompareWithoutCase) {
    Document d;
    ASSERT_TRUE(SetValue(d, L"Software\\Ärger", L"Größe", kTypeDword, {1, 0, 0, 0}));
    ASSERT_TRUE(SetValue(d, L"SOFTWARE\\äRGER", L"GRÖSSE", kTypeDword, {2, 0, 0, 0}));
    ASSERT_TRUE(SetValue(d, L"software\\ärger", L"gröSSe", kTypeDword, {3, 0, 0, 0}));
    // Three writes leave two keys: the implied parent Software and Software\Ärger, whose later
    // spellings all matched the first.
    ASSERT_EQ(d.keys.size(), 2u);
    EXPECT_EQ(d.keys[1].path, L"Software\\Ärger");
    // "ß" has no simple upper-case form, so GRÖSSE is another name; gröSSe matches GRÖSSE.
    ASSERT_EQ(d.keys[1].values.size(), 2u);
    EXPECT_EQ(d.keys[1].values[0].name, L"Größe");
    EXPECT_EQ(d.keys[1].values[1].name, L"GRÖSSE");
    // The third write hit the second value and replaced its 2 with 3, while the stored name kept
    // the spelling of the second write.
    EXPECT_EQ(ReadFrom(d, L"SOFTWARE\\ÄRGER", L"grösse")->dword, 3u);
    EXPECT_TRUE(NamesEqual(L"Привет", L"ПРИВЕТ"));
    EXPECT_FALSE(NamesEqual(L"a", L"b"));
}

TEST(RegFormat, KeysAreKeptInOrderWithParentsFirst) {
    Document d;
    // Creates b as well as b\c. The later B\a then attaches to the existing b and takes over its
    // spelling, giving b\a.
    ASSERT_TRUE(SetValue(d, L"b\\c", L"x", kTypeDword, {0, 0, 0, 0}));
    ASSERT_TRUE(SetValue(d, L"A", L"x", kTypeDword, {0, 0, 0, 0}));
    ASSERT_TRUE(SetValue(d, L"B\\a", L"x", kTypeDword, {0, 0, 0, 0}));
    std::vector<std::wstring> paths;
    for (const Key& k : d.keys) {
        paths.push_back(k.path);
    }
    // The order ignores case, otherwise it would depend on how a key was first typed, and a parent
    // precedes its children.
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"A", L"b", L"b\\a", L"b\\c"}));
    EXPECT_TRUE(KeyExists(d, L"B"));
    // The empty path means the root itself. A trailing backslash, as in the next check, would add
    // an empty part and matches nothing.
    EXPECT_TRUE(KeyExists(d, L""));
    EXPECT_FALSE(KeyExists(d, L"b\\"));
    EXPECT_FALSE(KeyExists(d, L"b\\c\\d"));
}

TEST(RegFormat, RefusesWhatCouldNotBeWrittenBack) {
    Document d;
    EXPECT_FALSE(SetValue(d, L"a\\\\b", L"x", kTypeDword, {}));
    EXPECT_FALSE(SetValue(d, L"\\a", L"x", kTypeDword, {}));
    EXPECT_FALSE(SetValue(d, std::wstring(256, L'k'), L"x", kTypeDword, {}));
    EXPECT_FALSE(SetValue(d, L"a", L"line\nbreak", kTypeDword, {}));
    EXPECT_FALSE(SetValue(d, L"a", std::wstring(kMaxValueNameLength + 1, L'n'), kTypeDword, {}));
    EXPECT_FALSE(
        SetValue(d, L"a", L"big", 3, std::vector<std::uint8_t>(kMaxValueDataBytes + 1, 0)));
    // A refused call must leave nothing behind, not even the key: the bad value names above were
    // aimed at the valid key "a", which must not have been created.
    EXPECT_TRUE(d.keys.empty());
    // The explicit length of 10 keeps the embedded zero; without it the string would end after
    // "nul".
    EXPECT_FALSE(EncodeValue(L"v", {RegType::String, std::wstring(L"nul\0inside", 10), 0}));
    // A lone high surrogate has no valid encoding, so it could not be written as UTF-8 text.
    EXPECT_FALSE(EncodeValue(L"v", {RegType::String, std::wstring(1, wchar_t(0xD800)), 0}));
    // The character count equals the byte limit, but each character takes two bytes in UTF-16, so
    // the data is about twice too large.
    EXPECT_FALSE(EncodeValue(L"v", {RegType::String, std::wstring(kMaxValueDataBytes, L'a'), 0}));
}

TEST(RegFormat, QuotesBackslashesAndUnicodeInNamesRoundTrip) {
    // The last but one part ends in a bracket, so the parser cannot take the first ] as the end of
    // the section line.
    const std::wstring key = L"Software\\Quote \"here\"\\Back\\slash]\\日本";
    const std::wstring name = L"na\"me\\ with ] spaces 😀";
    Document d;
    // The value ends in a backslash, which is written doubled right before the closing quote. A
    // parser that looked only at the character before the quote would take it for an escaped one.
    auto entry = EncodeValue(name, {RegType::String, L"v\"a\\l\\", 0});
    ASSERT_TRUE(SetValue(d, key, name, entry->type, entry->data));
    auto parsed = Parse(Format(d, kRoot), kRoot);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ReadFrom(*parsed, key, name)->text, L"v\"a\\l\\");
    // Formatting the parsed copy must give identical text, so nothing was lost, reordered or
    // respelled on the way.
    EXPECT_EQ(Format(*parsed, kRoot), Format(d, kRoot));
}

TEST(RegFormat, LaterDuplicatesWin) {
    auto d = Parse(
        File("[HKEY_CURRENT_USER\\a]\n\"x\"=\"1\"\n[HKEY_CURRENT_USER\\A]\n\"X\"=\"2\"\n"), kRoot);
    ASSERT_TRUE(d);
    // The second section differs only in case and merges into the first. The value keeps the name
    // x from the first section and takes the data 2 from the second.
    ASSERT_EQ(d->keys.size(), 1u);
    ASSERT_EQ(d->keys[0].values.size(), 1u);
    EXPECT_EQ(d->keys[0].values[0].name, L"x");
    EXPECT_EQ(ReadFrom(*d, L"a", L"x")->text, L"2");
}

TEST(RegFormat, DeleteValue) {
    Document d;
    ASSERT_TRUE(SetValue(d, L"a", L"x", kTypeDword, {1, 0, 0, 0}));
    // A missing value and a missing key both report false, so the result says whether something
    // was really removed.
    EXPECT_FALSE(DeleteValue(d, L"a", L"y"));
    EXPECT_FALSE(DeleteValue(d, L"b", L"x"));
    EXPECT_TRUE(DeleteValue(d, L"A", L"X"));
    EXPECT_EQ(FindValue(d, L"a", L"x"), nullptr);
    // Removing the last value does not remove its key.
    EXPECT_TRUE(KeyExists(d, L"a"));
}

} // namespace
} // namespace platform::reg
