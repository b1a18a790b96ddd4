/*
 * Checks how KIniWrapper parses, stores, saves and loads INI text, and how ReadProfileIntFile
 * takes one integer from a file by looser rules. The tables hand text to Parse and compare ToText
 * or GetTime, while the file tests go through a temporary folder and compare raw bytes, so the
 * byte order mark and line ends count too. ToText serves as the yardstick: it gives lower-case
 * names in sorted order with CR LF ends. The two readers differ: for a repeated key KIniWrapper
 * keeps the last value and ReadProfileIntFile the first, and a line without an equals sign stops
 * the former but is skipped by the latter.
 */
#include "support/ini_wrapper.h"

#include "common/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using cf::ini::KIniWrapper;

namespace {

// Binary mode keeps CR LF and the byte order mark as they are on disk. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes can be read by the
    // very next call. An existing file is cut to nothing first.
    std::ofstream(path, std::ios::binary) << bytes;
}

// --- parsing -------------------------------------------------------------------------------

struct ParseCase {
    // Becomes part of the test name, so it must be unique in the table and hold ASCII letters and
    // digits.
    const wchar_t* name;
    const wchar_t* text;
    // A false result does not mean an empty document: entries read before the bad line stay. In
    // LineWithoutEqualsStops, x=1 is kept and y=2 after the bad line is never reached.
    bool result;
    const wchar_t* document; // ToText() afterwards
};

class IniParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IniParse, ReadsSectionsAndKeys) {
    const ParseCase& c = GetParam();
    KIniWrapper ini;
    EXPECT_EQ(ini.Parse(c.text), c.result);
    EXPECT_EQ(ini.ToText(), c.document);
}

// Two cases are easy to misread. EmptyKey opens section [a] but expects empty text, because a
// section that received no key is not written. In NamesInLowerCaseValuesAsWritten, [MAIN] and
// [Main] are one section and KEY and key are one key, so the later 2 replaces MixedCase.
INSTANTIATE_TEST_SUITE_P(
    Texts, IniParse,
    ::testing::Values(
        ParseCase{L"JunkBeforeFirstSection", L"junk line\n[Main]\nKey = Value \n", true,
                  L"[main]\r\nkey=Value\r\n"},
        ParseCase{L"LineWithoutEqualsStops", L"[a]\nx=1\nbad line\ny=2\n", false,
                  L"[a]\r\nx=1\r\n"},
        ParseCase{L"NoSectionAtAll", L"x=1\ny=2", false, L""},
        ParseCase{L"EmptySectionName", L"[a]\nx=1\n[   ]\ny=2", false, L"[a]\r\nx=1\r\n"},
        ParseCase{L"EmptyKey", L"[a]\n = v\n", false, L""},
        ParseCase{L"BlankLinesAndCrLf", L"\r\n[s]\r\n\r\n  k  =  v  \r\n\r\n", true,
                  L"[s]\r\nk=v\r\n"},
        ParseCase{L"ValueKeepsLaterEquals", L"[s]\nurl = http://h/?a=b", true,
                  L"[s]\r\nurl=http://h/?a=b\r\n"},
        ParseCase{L"EmptyValue", L"[s]\nk=", true, L"[s]\r\nk=\r\n"},
        ParseCase{L"NamesInLowerCaseValuesAsWritten", L"[MAIN]\nKEY=MixedCase\n[Main]\nkey=2", true,
                  L"[main]\r\nkey=2\r\n"},
        ParseCase{L"SectionNameTrimmedOfSpaces", L"[  Ollama  ]\nInstall_Cmd=/S", true,
                  L"[ollama]\r\ninstall_cmd=/S\r\n"},
        ParseCase{L"StartsAtFirstBracketEvenMidLine", L"junk [s]\nk=v", true, L"[s]\r\nk=v\r\n"},
        ParseCase{L"SectionsAndKeysInOrder", L"[b]\nz=1\ny=2\n[a]\nx=3", true,
                  L"[a]\r\nx=3\r\n[b]\r\ny=2\r\nz=1\r\n"},
        ParseCase{L"LastLineWithoutLineFeed", L"[s]\nk=v", true, L"[s]\r\nk=v\r\n"},
        ParseCase{L"ChineseText", L"[\u6a21\u578b]\n\u540d\u79f0=\u6df1\u5ea6", true,
                  L"[\u6a21\u578b]\r\n\u540d\u79f0=\u6df1\u5ea6\r\n"}),
    [](const auto& info) {
        // Test names are narrow strings. The cast drops the upper part of each character, which
        // loses nothing as long as the case names are ASCII.
        std::string name;
        for (const wchar_t* p = info.param.name; *p; ++p)
            name += static_cast<char>(*p);
        return name;
    });

TEST(IniValues, GetAndSetCompareNamesInLowerCase) {
    KIniWrapper ini;
    ini.SetString(L"ChatBox", L"URL", L"https://x");
    EXPECT_EQ(ini.GetString(L"chatbox", L"url"), L"https://x");
    EXPECT_EQ(ini.GetString(L"CHATBOX", L"Url"), L"https://x");
    EXPECT_EQ(ini.GetString(L"chatbox", L"missing"), L"");
    EXPECT_EQ(ini.GetString(L"missing", L"url"), L"");
    ini.SetString(L"chatbox", L"url", L"replaced");
    EXPECT_EQ(ini.ToText(), L"[chatbox]\r\nurl=replaced\r\n");
    ini.Clear();
    EXPECT_EQ(ini.ToText(), L"");
}

struct TimeCase {
    const wchar_t* text;
    // Expected result: 1 stands for a missing section or key, 0 for a key whose value does not
    // start with a number.
    int time;
};

class IniTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(IniTime, ReadsDecimalTime) {
    KIniWrapper ini;
    ini.Parse(GetParam().text);
    EXPECT_EQ(ini.GetTime(L"s"), GetParam().time);
}

// Reading stops at the first character that is no digit, so 42abc gives 42 and abc gives 0.
// 99999999999 does not fit an int and is held at 2147483647 instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(
    Values, IniTime,
    ::testing::Values(TimeCase{L"[other]\ntime=5", 1}, // missing section
                      TimeCase{L"[s]\nx=5", 1},        // missing key
                      TimeCase{L"[s]\ntime=300", 300}, TimeCase{L"[s]\ntime=-12", -12},
                      TimeCase{L"[s]\ntime=42abc", 42}, TimeCase{L"[s]\ntime=abc", 0},
                      TimeCase{L"[s]\ntime=", 0}, TimeCase{L"[s]\ntime=99999999999", 2147483647}));

TEST(IniValues, SetTimeWritesDecimal) {
    KIniWrapper ini;
    // Update is set first but comes out last: it is stored as update, which sorts after s.
    ini.SetTime(L"Update", -7);
    ini.SetTime(L"s", 86400);
    EXPECT_EQ(ini.GetTime(L"update"), -7);
    EXPECT_EQ(ini.ToText(), L"[s]\r\ntime=86400\r\n[update]\r\ntime=-7\r\n");
}

// --- files ---------------------------------------------------------------------------------

class IniFile : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no test sees the files of another. The
    // tests that count folder entries depend on this folder starting out empty.
    testenv::TempDir dir;
    std::wstring Path(const std::string& name) const { return (dir / name).wstring(); }
};

TEST_F(IniFile, SaveWritesBomAndCrLfAndLoadReadsItBack) {
    KIniWrapper ini;
    ini.SetString(L"main", L"name", L"\u6df1\u5ea6\u6c42\u7d22");
    ini.SetString(L"main", L"id", L"7");
    ini.SetTime(L"cache", 30);
    ASSERT_TRUE(ini.Save(Path("a.ini")));
    // The sections and keys are sorted, so cache precedes main and id precedes name, although they
    // were set the other way round. The four Chinese characters take three UTF-8 bytes each.
    EXPECT_EQ(ReadBytes(dir / "a.ini"),
              "\xEF\xBB\xBF[cache]\r\ntime=30\r\n[main]\r\nid=7\r\n"
              "name=\xE6\xB7\xB1\xE5\xBA\xA6\xE6\xB1\x82\xE7\xB4\xA2\r\n");

    KIniWrapper back;
    // This entry must be gone after Load, which replaces the content and does not merge into it.
    // The comparison of the two ToText results would show it otherwise.
    back.SetString(L"stale", L"k", L"v");
    ASSERT_TRUE(back.Load(Path("a.ini")));
    EXPECT_EQ(back.ToText(), ini.ToText());
    EXPECT_EQ(back.GetString(L"MAIN", L"NAME"), L"\u6df1\u5ea6\u6c42\u7d22");
    // Nothing but the final file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(IniFile, SaveReplacesAnExistingFile) {
    // The old file is far longer than the new text, so a save that wrote over its start without
    // cutting it would leave a tail of x bytes.
    WriteBytes(dir / "a.ini", std::string(5000, 'x'));
    KIniWrapper ini;
    ini.SetString(L"s", L"k", L"v");
    ASSERT_TRUE(ini.Save(Path("a.ini")));
    EXPECT_EQ(ReadBytes(dir / "a.ini"), "\xEF\xBB\xBF[s]\r\nk=v\r\n");
}

TEST_F(IniFile, FailedSaveLeavesNothingBehind) {
    KIniWrapper ini;
    ini.SetString(L"s", L"k", L"v");
    // The target is a folder: the save fails and the folder is untouched.
    fs::create_directory(dir / "taken");
    // A file inside the folder shows that the failed save neither emptied nor replaced the folder.
    WriteBytes(dir / "taken" / "inside", "keep");
    EXPECT_FALSE(ini.Save(Path("taken")));
    EXPECT_EQ(ReadBytes(dir / "taken" / "inside"), "keep");
    // The folder of the target does not exist.
    EXPECT_FALSE(ini.Save(Path("missing/a.ini")));
    // The one entry is the folder taken. A temporary file left by either failed save, or a newly
    // made folder missing, would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(IniFile, LoadAcceptsLfAndLoneCrLineEnds) {
    // Mixes both kinds of line end in one file: a lone CR ends the first two lines and a lone LF
    // the third. The last line has no end at all.
    WriteBytes(dir / "cr.ini", "[s]\rk=v\r[t]\nx = 1");
    KIniWrapper ini;
    ASSERT_TRUE(ini.Load(Path("cr.ini")));
    EXPECT_EQ(ini.ToText(), L"[s]\r\nk=v\r\n[t]\r\nx=1\r\n");
}

// The result of Load tells whether the file could be read, not whether it held valid INI text.
// Parse returns false for text without a section, yet Load is true and the old content is gone.
TEST_F(IniFile, LoadIsTrueWhateverTheParseGave) {
    WriteBytes(dir / "junk.ini", "no sections here");
    KIniWrapper ini;
    ini.SetString(L"old", L"k", L"v");
    EXPECT_TRUE(ini.Load(Path("junk.ini")));
    EXPECT_EQ(ini.ToText(), L"");
}

// A caller cannot fall back on the earlier content after a failed load, since it is cleared.
// Without the create argument the missing file is not made either.
TEST_F(IniFile, LoadOfMissingFileFailsAndClears) {
    KIniWrapper ini;
    ini.SetString(L"old", L"k", L"v");
    EXPECT_FALSE(ini.Load(Path("absent.ini")));
    EXPECT_EQ(ini.ToText(), L"");
    EXPECT_FALSE(fs::exists(dir / "absent.ini"));
}

TEST_F(IniFile, LoadWithCreateMakesAnEmptyFileAndItsFolders) {
    KIniWrapper ini;
    ini.SetString(L"kept", L"k", L"v");
    // The second argument asks for a missing file to be created, here along with the folders x and
    // x/y. The object keeps its content in this case, unlike in a plain load of a missing file.
    ASSERT_TRUE(ini.Load(Path("x/y/z.ini"), true));
    EXPECT_TRUE(fs::is_regular_file(dir / "x/y/z.ini"));
    EXPECT_EQ(fs::file_size(dir / "x/y/z.ini"), 0u);
    EXPECT_EQ(ini.ToText(), L"[kept]\r\nk=v\r\n"); // content left as it was

    // With the file present, create reads it like any load.
    WriteBytes(dir / "x/y/z.ini", "[s]\nk=v");
    ASSERT_TRUE(ini.Load(Path("x/y/z.ini"), true));
    EXPECT_EQ(ini.ToText(), L"[s]\r\nk=v\r\n");
}

TEST_F(IniFile, LoadWithCreateFailsWhereNoFileCanBeMade) {
    // A regular file stands where a folder would be needed, so neither plain/sub nor the file
    // below it can be created.
    WriteBytes(dir / "plain", "a file, not a folder");
    KIniWrapper ini;
    EXPECT_FALSE(ini.Load(Path("plain/sub/a.ini"), true));
}

struct SizeCase {
    std::uintmax_t size;
    bool loads;
};

// Takes the parameter through WithParamInterface because IniFile already derives from Test.
// TestWithParam would bring in a second Test base.
class IniFileSize : public IniFile, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(IniFileSize, RefusesFilesOverTwoMebibytes) {
    // A valid document padded with blank lines to the exact size.
    std::string bytes = "[s]\nk=v\n";
    // The text is 8 bytes long, so sizes below that would cut into it. The added line feeds are
    // blank lines, which the parser skips, so the size alone decides the outcome.
    bytes.resize(static_cast<size_t>(GetParam().size), '\n');
    WriteBytes(dir / "big.ini", bytes);
    KIniWrapper ini;
    ini.SetString(L"old", L"k", L"v");
    EXPECT_EQ(ini.Load(Path("big.ini")), GetParam().loads);
    EXPECT_EQ(ini.ToText(), GetParam().loads ? L"[s]\r\nk=v\r\n" : L"");
}

// The limit is inclusive: a file of exactly kMaxFileSize bytes loads, and one more byte is
// refused. A refused file also clears the old content, as a missing one does.
INSTANTIATE_TEST_SUITE_P(Sizes, IniFileSize,
                         ::testing::Values(SizeCase{KIniWrapper::kMaxFileSize - 1, true},
                                           SizeCase{KIniWrapper::kMaxFileSize, true},
                                           SizeCase{KIniWrapper::kMaxFileSize + 1, false},
                                           SizeCase{3 * KIniWrapper::kMaxFileSize, false}));

// With create set the result is the same: the path is already taken by a folder, which is no file
// to read.
TEST_F(IniFile, LoadOfAFolderFails) {
    fs::create_directory(dir / "folder.ini");
    KIniWrapper ini;
    EXPECT_FALSE(ini.Load(Path("folder.ini")));
    EXPECT_FALSE(ini.Load(Path("folder.ini"), true));
}

// --- one integer, as the Windows profile API reads it -------------------------------------

struct ProfileIntCase {
    const char* name;
    // A std::string and not a pointer, because the UTF-16 and binary cases contain zero bytes,
    // where a C string would end.
    std::string bytes; // the whole file
    int expected;      // of section "Common", key "TryNo", fallback 0
};

class ProfileIntTest : public ::testing::TestWithParam<ProfileIntCase> {};

TEST_P(ProfileIntTest, ReadsLikeGetPrivateProfileInt) {
    testenv::TempDir dir;
    const fs::path file = dir / "uplive.svr";
    WriteBytes(file, GetParam().bytes);
    EXPECT_EQ(cf::ini::ReadProfileIntFile(file.wstring(), L"Common", L"TryNo", 0),
              GetParam().expected);
}

// Works for ASCII alone: each character is followed by a zero high byte, so '7' becomes 37 00. The
// leading FF FE marks the text as little-endian UTF-16.
std::string Utf16LeWithBom(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Reading stops at the first non-digit, so 0x10 gives 0 and 12abc gives 12, and one pair of quotes
// round the value is ignored. Once the first [Common] ends without the key, a later [Common] is
// not searched. The fallback is 0 too, so an expected 0 covers both a missing key and a value
// without digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileIntTest,
    ::testing::Values(
        ProfileIntCase{"Plain", "[Common]\r\nTryNo=7\r\n", 7},
        ProfileIntCase{"CommentAndBlankLinesFirst",
                       "; made by the installer\r\n\r\n[Common]\r\n; TryNo=1\r\n\r\nTryNo=4\r\n",
                       4},
        ProfileIntCase{"CommentLineBeforeTheSection", "# variant\n[Common]\nTryNo=5\n", 5},
        ProfileIntCase{"LineThatIsNoKeyDoesNotEndTheFile", "[Common]\njust some words\nTryNo=6\n",
                       6},
        ProfileIntCase{"NamesIgnoreCase", "[COMMON]\ntryno=8\n", 8},
        ProfileIntCase{"BlanksAroundNamesAndValue", "  [ Common ]  \n\t TryNo \t=\t 9 \n", 9},
        ProfileIntCase{"LeadingDigitsOnly", "[Common]\nTryNo=12abc\n", 12},
        ProfileIntCase{"SignAndBlanks", "[Common]\nTryNo= -3\n", -3},
        ProfileIntCase{"PlusSign", "[Common]\nTryNo=+11\n", 11},
        ProfileIntCase{"QuotedValue", "[Common]\nTryNo=\"13\"\n", 13},
        ProfileIntCase{"SingleQuotedValue", "[Common]\nTryNo='14'\n", 14},
        ProfileIntCase{"NoDigits", "[Common]\nTryNo=abc\n", 0},
        ProfileIntCase{"HexIsNotRead", "[Common]\nTryNo=0x10\n", 0},
        ProfileIntCase{"EmptyValue", "[Common]\nTryNo=\n", 0},
        ProfileIntCase{"KeyWithoutEquals", "[Common]\nTryNo\n", 0},
        ProfileIntCase{"FirstKeyCounts", "[Common]\nTryNo=2\nTryNo=3\n", 2},
        ProfileIntCase{"OnlyTheFirstSectionOfTheName",
                       "[Common]\nOther=1\n[Rare]\nTryNo=4\n[Common]\nTryNo=5\n", 0},
        ProfileIntCase{"KeyInAnotherSection", "[Rare]\nTryNo=5\n[Common]\nOther=1\n", 0},
        ProfileIntCase{"KeyBeforeAnySection", "TryNo=5\n[Common]\n", 0},
        ProfileIntCase{"SectionPrefixIsNotTheSection", "[CommonX]\nTryNo=5\n", 0},
        ProfileIntCase{"Utf8ByteOrderMark", "\xEF\xBB\xBF[Common]\nTryNo=15\n", 15},
        ProfileIntCase{"Utf16WithByteOrderMark", Utf16LeWithBom("[Common]\r\nTryNo=16\r\n"), 16},
        ProfileIntCase{"CrOnlyLineEnds", "[Common]\rTryNo=17\r", 17},
        ProfileIntCase{"OutOfRangeIsClamped", "[Common]\nTryNo=99999999999\n", 2147483647},
        ProfileIntCase{"NotAnIniFile", std::string("\x01\x02\xFF\0 not an ini file", 20), 0},
        ProfileIntCase{"EmptyFile", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The fallbacks 3 and 4 are not zero, so they cannot be mistaken for a number read as 0.
TEST(ProfileIntFileTest, MissingFileOrFolderGivesTheFallback) {
    testenv::TempDir dir;
    EXPECT_EQ(cf::ini::ReadProfileIntFile((dir / "absent.svr").wstring(), L"Common", L"TryNo", 3),
              3);
    EXPECT_EQ(cf::ini::ReadProfileIntFile(dir.wstr(), L"Common", L"TryNo", 4), 4);
}

} // namespace
