/*
 * Checks how a switch document in XML becomes a map from group name to the switches that apply to
 * this install. The small readers for lists, numbers, rollout percentages and product conditions
 * are tested alone first, then together through EvaluateSwitchDocument. A switch is kept when its
 * `on` list holds the TryNo and its conditions, if it has any, let the identity through; a draw
 * against its percent then decides whether it is enabled. The helpers build the document text and
 * replace the random draw with a fixed one, so results can be repeated. The last test evaluates
 * the project's own data file.
 */
#include "cloud/switch_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Pastes the groups in unescaped, so a test can pass broken or unusual markup through to the
// parser.
std::string Doc(const std::string& groups) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><switches>" + groups + "</switches>";
}

// An empty name still writes the attribute, as name="". A group without the attribute has to be
// spelled out by the test.
std::string Group(const std::string& switches, const std::string& name = "report") {
    return "<group name=\"" + name + "\">" + switches + "</group>";
}

// Captures the number by value, so the returned draw stays valid after this call and gives the
// same number each time.
RolloutDraw Fixed(int r) {
    return [r] { return r; };
}

// Sets the two channel fields only; the other identity fields keep their defaults.
SwitchIdentity Identity(const std::wstring& tid1, const std::wstring& tid2) {
    SwitchIdentity identity;
    identity.tid1 = tid1;
    identity.tid2 = tid2;
    return identity;
}

// ---- small readers

struct OnListCase {
    std::wstring text;
    std::vector<std::int32_t> numbers;
};

class OnLists : public ::testing::TestWithParam<OnListCase> {};

TEST_P(OnLists, SplitAtCommasSkippingEmptyTokens) {
    EXPECT_EQ(ParseOnList(GetParam().text), GetParam().numbers);
}

// Empty tokens vanish, so ",,3," gives just 3, but a token without a number counts as 0 and is not
// skipped. Leading spaces and trailing letters are ignored, and a number too large for 32 bits
// becomes INT_MAX.
INSTANTIATE_TEST_SUITE_P(Texts, OnLists,
                         ::testing::Values(OnListCase{L"", {}}, OnListCase{L"0", {0}},
                                           OnListCase{L"1,2,3", {1, 2, 3}},
                                           OnListCase{L",,3,", {3}}, OnListCase{L"-1,0", {-1, 0}},
                                           OnListCase{L"x,5", {0, 5}}, OnListCase{L" 7, 8", {7, 8}},
                                           OnListCase{L"4abc", {4}},
                                           OnListCase{L"99999999999", {INT_MAX}}));

struct IntCase {
    std::string text;
    // Nothing means that the text has no number, which keeps that case apart from a real 0.
    // ParseOnList makes no such difference.
    std::optional<std::int32_t> value;
};

class AttributeInts : public ::testing::TestWithParam<IntCase> {};

TEST_P(AttributeInts, ReadSignedDecimalOrNothing) {
    EXPECT_EQ(ParseAttributeInt(GetParam().text), GetParam().value);
}

// A sign needs at least one digit after it, so "-" alone gives nothing. Values out of range stop
// at INT_MAX or INT_MIN and don't wrap round.
INSTANTIATE_TEST_SUITE_P(Texts, AttributeInts,
                         ::testing::Values(IntCase{"12", 12}, IntCase{"  -3", -3}, IntCase{"+5", 5},
                                           IntCase{"12abc", 12}, IntCase{"abc", std::nullopt},
                                           IntCase{"", std::nullopt}, IntCase{"-", std::nullopt},
                                           IntCase{"99999999999", INT_MAX},
                                           IntCase{"-99999999999", INT_MIN},
                                           IntCase{"2147483647", INT_MAX}));

// The draw is mapped to 1 to 100 and the switch is on when the result is not above the percent. So
// 1 percent is met by a mapped draw of 1 alone, 0 and negative percents by none, and 100 or more
// by every one.
TEST(Rollout, PercentAgainstTheDraw) {
    EXPECT_TRUE(IsRolledOut(50, 49));  // 49 % 100 + 1 = 50
    EXPECT_FALSE(IsRolledOut(50, 50)); // 51
    EXPECT_TRUE(IsRolledOut(50, 149)); // only the draw modulo 100 counts
    EXPECT_TRUE(IsRolledOut(100, 99));
    EXPECT_TRUE(IsRolledOut(1000, 99));
    EXPECT_TRUE(IsRolledOut(1, 0));
    EXPECT_FALSE(IsRolledOut(1, 1));
    EXPECT_FALSE(IsRolledOut(0, 0));
    EXPECT_FALSE(IsRolledOut(-5, 0));
}

// The remainder of a negative number is not positive in C++: a draw of -1 would map to -1 % 100 +
// 1 = 0 and so meet even a percent of 0.
TEST(Rollout, TheProgramsDrawIsANonNegativeNumber) {
    for (int i = 0; i < 10; ++i)
        EXPECT_GE(DrawRolloutNumber(), 0);
}

// Each field left at its empty default puts no demand on the identity, so a case names only what
// it is about.
ProductCondition Cond(const std::wstring& tid1 = L"", const std::wstring& tid2 = L"",
                      const std::wstring& tod1 = L"", const std::wstring& tod2 = L"",
                      const std::wstring& ver = L"") {
    ProductCondition condition;
    condition.tid1 = tid1;
    condition.tid2 = tid2;
    condition.tod1 = tod1;
    condition.tod2 = tod2;
    condition.ver = ver;
    return condition;
}

struct ConditionCase {
    ProductCondition condition;
    bool matches;
};

class Conditions : public ::testing::TestWithParam<ConditionCase> {};

// The identity is fixed as Channel-A and 7 with its other fields unset. A condition that asks for
// one of those others therefore fails, even when its channel fits.
TEST_P(Conditions, EveryNonEmptyFieldMustEqualIgnoringCase) {
    EXPECT_EQ(ConditionMatches(GetParam().condition, Identity(L"Channel-A", L"7")),
              GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Conditions,
    ::testing::Values(ConditionCase{Cond(), true}, ConditionCase{Cond(L"channel-a"), true},
                      ConditionCase{Cond(L"CHANNEL-A", L"7"), true},
                      ConditionCase{Cond(L"channel-a", L"8"), false},
                      ConditionCase{Cond(L"other"), false}, ConditionCase{Cond(L"", L"7"), true},
                      ConditionCase{Cond(L"", L"", L"x"), false},
                      ConditionCase{Cond(L"", L"", L"", L"y"), false},
                      // our version field is empty, so a condition on the version never matches
                      ConditionCase{Cond(L"channel-a", L"", L"", L"", L"1.0"), false}));

// ---- one switch, evaluated

struct SwitchCase {
    // Also the source of the test's name, so it must stay unique once its punctuation and spaces
    // have become underscores.
    const char* what;
    std::string switchXml;
    std::int32_t tryNo;
    bool stored;
    // This and `percent` are compared only when the switch is stored; in the other cases their
    // values don't matter.
    bool enabled;
    std::int32_t percent;
};

class OneSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(OneSwitch, IsStoredAndRolledOutAsItsAttributesSay) {
    const SwitchCase& c = GetParam();
    // The draw of 99 maps to 100, the hardest value to meet, so percent 99 is already off while a
    // missing or unreadable percent counts as 100 and is on.
    const auto groups =
        EvaluateSwitchDocument(Doc(Group(c.switchXml)), c.tryNo, Identity(L"ch", L"1"), Fixed(99));
    ASSERT_TRUE(groups.has_value());
    // The group is in the map even when its only switch was dropped, so at() doesn't throw in the
    // cases that are not stored.
    const auto& entries = groups->at(L"report");
    // The fatal check keeps entries[0] below from being read in an empty vector.
    ASSERT_EQ(entries.size(), c.stored ? 1u : 0u);
    if (!c.stored)
        return;
    EXPECT_EQ(entries[0].name, L"s");
    EXPECT_EQ(entries[0].enabled, c.enabled);
    EXPECT_EQ(entries[0].percent, c.percent);
}

// The draw is fixed at 99, so a percent of 100 or more is on and anything lower is off.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneSwitch,
    ::testing::Values(
        SwitchCase{"listed", R"(<switch name="s" on="0"/>)", 0, true, true, 100},
        SwitchCase{"listed among others", R"(<switch name="s" on="1,4,2"/>)", 4, true, true, 100},
        SwitchCase{"not listed", R"(<switch name="s" on="1,2"/>)", 0, false, false, 0},
        SwitchCase{"empty on", R"(<switch name="s" on=""/>)", 0, false, false, 0},
        SwitchCase{"missing on", R"(<switch name="s"/>)", 0, false, false, 0},
        SwitchCase{"retired with -1", R"(<switch name="s" on="-1,0"/>)", 0, false, false, 0},
        SwitchCase{"-1 later is just a number", R"(<switch name="s" on="0,-1"/>)", 0, true, true,
                   100},
        SwitchCase{"negative TryNo listed", R"(<switch name="s" on="3,-2"/>)", -2, true, true, 100},
        SwitchCase{"percent 0 stored but off", R"(<switch name="s" on="0" percent="0"/>)", 0, true,
                   false, 0},
        SwitchCase{"negative percent", R"(<switch name="s" on="0" percent="-5"/>)", 0, true, false,
                   -5},
        SwitchCase{"percent above 100", R"(<switch name="s" on="0" percent="150"/>)", 0, true, true,
                   150},
        SwitchCase{"percent no number", R"(<switch name="s" on="0" percent="abc"/>)", 0, true, true,
                   100},
        SwitchCase{"percent 99 loses the draw", R"(<switch name="s" on="0" percent="99"/>)", 0,
                   true, false, 99},
        SwitchCase{"matching productid",
                   R"(<switch name="s" on="0"><productid tid1="CH"/></switch>)", 0, true, true,
                   100},
        SwitchCase{"other channel", R"(<switch name="s" on="0"><productid tid1="other"/></switch>)",
                   0, false, false, 0},
        SwitchCase{"one of several productids",
                   R"(<switch name="s" on="0"><productid tid1="x"/><productid tid2="1"/></switch>)",
                   0, true, true, 100},
        SwitchCase{"productid with a version",
                   R"(<switch name="s" on="0"><productid tid1="ch" ver="1"/></switch>)", 0, false,
                   false, 0},
        SwitchCase{"productid on another package",
                   R"(<switch name="s" on="5"><productid tid1="ch"/></switch>)", 0, false, false,
                   0}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in test names, so "empty on"
        // becomes "empty_on".
        std::string name;
        // The cast is needed because isalnum is undefined for negative values other than EOF, and
        // char may be signed.
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// ---- documents

TEST(SwitchDocument, KeepsIdNameOnListPercentAndConditions) {
    // The empty tod1 and ver attributes put no demand on the identity, just like tod2, which is
    // left out. Without that the switch would be dropped, as this identity has neither value.
    const auto groups = EvaluateSwitchDocument(
        Doc(Group(R"(<switch id="7" name="s" on="0,3" percent="100">)"
                  R"(<productid tid1="ch" tid2="1" tod1="" ver=""/></switch>)")),
        0, Identity(L"ch", L"1"), Fixed(0));
    ASSERT_TRUE(groups.has_value());
    const SwitchEntry& entry = groups->at(L"report").at(0);
    EXPECT_EQ(entry.id, 7);
    // The whole list is kept, not only the number that matched the TryNo of 0.
    EXPECT_EQ(entry.on, (std::vector<std::int32_t>{0, 3}));
    ASSERT_EQ(entry.conditions.size(), 1u);
    EXPECT_EQ(entry.conditions[0].tid1, L"ch");
    EXPECT_EQ(entry.conditions[0].tid2, L"1");
    EXPECT_EQ(entry.conditions[0].tod2, L"");
}

// An unreadable id doesn't cost the switch its place: it is kept with id 0.
TEST(SwitchDocument, IdThatIsNoNumberStaysZero) {
    const auto groups =
        EvaluateSwitchDocument(Doc(Group(R"(<switch id="x" name="s" on="0"/>)")), 0, {}, Fixed(0));
    ASSERT_TRUE(groups.has_value());
    EXPECT_EQ(groups->at(L"report").at(0).id, 0);
}

TEST(SwitchDocument, TextIsReadAsUtf8) {
    const auto groups =
        EvaluateSwitchDocument(Doc(Group("<switch name=\"\xE5\xBC\x80\xE5\x85\xB3\" on=\"0\"/>",
                                         "\xE7\xBB\x84")), // 开关 in 组
                               0, {}, Fixed(0));
    ASSERT_TRUE(groups.has_value());
    // Names of groups and switches are both decoded: the three bytes E7 BB 84 become the single
    // character U+7EC4.
    ASSERT_EQ(groups->count(L"\u7EC4"), 1u);
    EXPECT_EQ(groups->at(L"\u7EC4").at(0).name, L"\u5F00\u5173");
}

TEST(SwitchDocument, BytesThatAreNoUtf8ReadAsReplacementCharacters) {
    const auto groups =
        EvaluateSwitchDocument(Doc(Group("<switch name=\"a\xFF\" on=\"0\"/>")), 0, {}, Fixed(0));
    ASSERT_TRUE(groups.has_value());
    // The bad byte becomes one U+FFFD and the text around it stays, so one damaged name doesn't
    // make the whole document unusable.
    EXPECT_EQ(groups->at(L"report").at(0).name, L"a\uFFFD");
}

// Each tail is a character that lacks its last bytes: one of four, two of three, one of two and
// three of four.
TEST(SwitchDocument, CharactersCutOffAtTheEndAreReadWithinTheText) {
    // The parser would step over the terminator after these lead bytes (the sanitizer builds
    // catch that); the documents are simply incomplete.
    for (const std::string tail : {"\xF0", "\xE4\xB8", "\xC3", "\xF0\x9F\x98"}) {
        // The cut falls inside an attribute value here, then inside an element name, then inside
        // the name of the root, because each of these is read at a different point of the parse.
        EXPECT_FALSE(IsSwitchDocument("<s><group name=\"g\"><switch name=\"a" + tail));
        EXPECT_FALSE(IsSwitchDocument("<s><group name=\"g\"><sw" + tail));
        EXPECT_FALSE(IsSwitchDocument("<s" + tail));
    }
}

// Groups of one name are not merged: `a` and `b` from the first are gone, and only `c` is left.
TEST(SwitchDocument, ALaterGroupOfTheSameNameReplacesTheEarlierOne) {
    const auto groups =
        EvaluateSwitchDocument(Doc(Group(R"(<switch name="a" on="0"/><switch name="b" on="0"/>)") +
                                   Group(R"(<switch name="c" on="0"/>)")),
                               0, {}, Fixed(0));
    ASSERT_TRUE(groups.has_value());
    const auto& entries = groups->at(L"report");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"c");
}

// Group names keep their letter case, so Report and report are two entries. Groups with an empty
// or missing name are left out, and so is an element of another kind even when it has a name.
TEST(SwitchDocument, GroupNamesAreKeptExactlyAndNamelessGroupsIgnored) {
    const auto groups = EvaluateSwitchDocument(
        Doc(Group(R"(<switch name="a" on="0"/>)", "Report") +
            Group(R"(<switch name="b" on="0"/>)") + Group(R"(<switch name="c" on="0"/>)", "") +
            R"(<group><switch name="d" on="0"/></group>)" +
            R"(<other name="x"><switch name="e" on="0"/></other>)"),
        0, {}, Fixed(0));
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ(groups->at(L"Report").at(0).name, L"a");
    EXPECT_EQ(groups->at(L"report").at(0).name, L"b");
}

// The element before the first switch is passed over, and so are the comment and the loose text.
// After that the element's own name no longer matters, so `item` is read as a switch too.
TEST(SwitchDocument, SwitchesStartAtTheFirstSwitchAndTakeEveryElementAfterIt) {
    const auto groups = EvaluateSwitchDocument(
        Doc(Group(R"(<other name="before" on="0"/><!-- note --><switch name="first" on="0"/>)"
                  R"(text<item name="after" on="0"/><switch name="last" on="0"/>)")),
        0, {}, Fixed(0));
    ASSERT_TRUE(groups.has_value());
    const auto& entries = groups->at(L"report");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, L"first");
    EXPECT_EQ(entries[1].name, L"after");
    EXPECT_EQ(entries[2].name, L"last");
}

TEST(SwitchDocument, ConditionsStartAtTheFirstProductidAndTakeEveryElementAfterIt) {
    // The element before the first productid is not a condition; the one after it is, and it
    // names another channel, so only the productid in between lets the switch through.
    const auto groups = EvaluateSwitchDocument(
        Doc(Group(R"(<switch name="s" on="0"><x tid1="nobody"/><productid tid1="other"/>)"
                  R"(<y tid1="ch"/></switch>)")),
        0, Identity(L"ch", L""), Fixed(0));
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->at(L"report").size(), 1u);
    // The two are the conditions for `other` and `ch`. The second fits the identity, and one
    // fitting condition is enough to keep the switch.
    EXPECT_EQ(groups->at(L"report")[0].conditions.size(), 2u);
}

// A present but empty entry lets a caller tell a group without switches from a group that the
// document doesn't have.
TEST(SwitchDocument, AGroupWithoutSwitchesIsKeptEmpty) {
    const auto groups = EvaluateSwitchDocument(Doc(Group("")), 0, {}, Fixed(0));
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->count(L"report"), 1u);
    EXPECT_TRUE(groups->at(L"report").empty());
}

TEST(SwitchDocument, EachKeptSwitchDrawsOnce) {
    int draws = 0;
    // Switch `b` is not listed for TryNo 0 and is dropped before any draw, so `c` gets the second
    // one. The first draw, 10, maps to 11 and meets 50 percent; the second, 90, maps to 91 and
    // doesn't.
    const auto groups = EvaluateSwitchDocument(
        Doc(Group(R"(<switch name="a" on="0" percent="50"/><switch name="b" on="1"/>)"
                  R"(<switch name="c" on="0" percent="50"/>)")),
        0, {}, [&] { return draws++ == 0 ? 10 : 90; });
    ASSERT_TRUE(groups.has_value());
    EXPECT_EQ(draws, 2);
    const auto& entries = groups->at(L"report");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].enabled);
    EXPECT_FALSE(entries[1].enabled);
}

// An empty map is a valid result here, unlike the missing result that a refused document gives.
TEST(SwitchDocument, ABareRootHasNoGroups) {
    const auto groups = EvaluateSwitchDocument("<switches/>", 0, {}, Fixed(0));
    ASSERT_TRUE(groups.has_value());
    EXPECT_TRUE(groups->empty());
}

class NotSwitchDocuments : public ::testing::TestWithParam<std::string> {};

// Both entry points must agree, so that a text turned down by the check is not evaluated either.
TEST_P(NotSwitchDocuments, AreRefused) {
    EXPECT_FALSE(IsSwitchDocument(GetParam()));
    EXPECT_FALSE(EvaluateSwitchDocument(GetParam(), 0, {}, Fixed(0)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Texts, NotSwitchDocuments,
                         ::testing::Values(std::string(), std::string("not xml at all"),
                                           std::string("<<<not xml"),
                                           std::string("<!-- only a comment -->"),
                                           std::string("{\"json\": true}"),
                                           std::string("<switches><group name=\"a\">"),
                                           std::string("<a></b>"), std::string(300, '<'), [] {
                                               // This text is well formed and only its depth of
                                               // 1000 elements gets it refused, which keeps nesting
                                               // in a document from growing without limit.
                                               std::string deep;
                                               for (int i = 0; i < 1000; ++i)
                                                   deep += "<g>";
                                               for (int i = 0; i < 1000; ++i)
                                                   deep += "</g>";
                                               return deep;
                                           }()));

// Together with the refused depth of 1000 this puts the limit somewhere from 100 up. The root here
// is named `g`, so the check looks at the form of the document and not at its element names.
TEST(SwitchDocument, ModerateNestingIsFine) {
    std::string doc;
    for (int i = 0; i < 100; ++i)
        doc += "<g>";
    for (int i = 0; i < 100; ++i)
        doc += "</g>";
    EXPECT_TRUE(IsSwitchDocument(doc));
}

// Only A to Z are folded: the capital and small A with diaeresis stay different. Lengths must
// agree too, so a prefix is not a match.
TEST(SwitchNames, CompareIgnoringAsciiCaseOnly) {
    EXPECT_TRUE(EqualsIgnoringCase(L"Main_Page", L"main_PAGE"));
    EXPECT_FALSE(EqualsIgnoringCase(L"main", L"main_"));
    EXPECT_FALSE(EqualsIgnoringCase(L"\u00C4", L"\u00E4"));
}

} // namespace

namespace {

// Reads the data file from the source tree, through a path set at build time, so a change to that
// file can fail this test without any change to code.
TEST(ShippedSwitches, TurnTheUsageReportOnForThePlainPackage) {
    const std::filesystem::path source =
        std::filesystem::path(PELORIN_SOURCE_DIR) / "data" / "switch_config.xml";
    std::ifstream in(source, std::ios::binary);
    ASSERT_TRUE(in) << source;
    // The extra parentheses around the first argument keep this line from being parsed as the
    // declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // TryNo 0 and an empty identity stand for the plain package. The draw maps to 100, so the
    // switch is enabled only when its percent is absent, unreadable or at least 100.
    const auto groups = EvaluateSwitchDocument(text, 0, {}, Fixed(99));
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->count(L"report"), 1u);
    const auto& entries = groups->at(L"report");
    ASSERT_FALSE(entries.empty());
    // The position counts: this switch has to be the first one kept in its group, not merely be
    // among them.
    EXPECT_EQ(entries[0].name, L"main_page_detail_report_switch");
    EXPECT_TRUE(entries[0].enabled);
}

} // namespace
