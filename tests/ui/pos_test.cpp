#include "ui/geometry/pos.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace {

using ui::ParsePos;
using ui::Point;
using ui::Rect;
using ui::Size;

TEST(RectTest, EdgesContainmentAndSetOperations) {
    const Rect r{10, 20, 110, 70};
    EXPECT_EQ(r.Width(), 100);
    EXPECT_EQ(r.Height(), 50);
    EXPECT_TRUE(r.Contains({10, 20}));
    EXPECT_FALSE(r.Contains({110, 20})) << "right edge is exclusive";
    EXPECT_FALSE(r.Contains({10, 70})) << "bottom edge is exclusive";
    EXPECT_EQ(r.Intersected({100, 60, 200, 200}), (Rect{100, 60, 110, 70}));
    EXPECT_TRUE(r.Intersected({110, 20, 120, 30}).IsEmpty()) << "touching edges do not meet";
    EXPECT_EQ(r.United({}), r) << "an empty rectangle adds nothing";
    EXPECT_EQ(r.United({0, 0, 5, 5}), (Rect{0, 0, 110, 70}));
    EXPECT_EQ(r.Shrunken(5, 10), (Rect{15, 30, 105, 60}));
    EXPECT_EQ(r.MovedTo({0, 0}), (Rect{0, 0, 100, 50}));
    EXPECT_EQ(Rect::FromOriginSize({3, 4}, {5, 6}), (Rect{3, 4, 8, 10}));
}

TEST(RectTest, EdgesAndSpansStopAtTheEndsOfInt) {
    struct Case {
        const char* name;
        Rect got;
        Rect expected;
    };
    const Case cases[] = {
        {"origin and size",
         Rect::FromOriginSize({15, -15}, {INT_MAX, INT_MAX}),
         {15, -15, INT_MAX, INT_MAX - 15}},
        {"negative size", Rect::FromOriginSize({-15, 0}, {INT_MIN, 1}), {-15, 0, INT_MIN, 1}},
        {"moved", Rect{0, 0, INT_MAX, 10}.MovedTo({100, 0}), {100, 0, INT_MAX, 10}},
        {"translated",
         Rect{INT_MAX - 5, INT_MIN + 5, INT_MAX, INT_MIN + 10}.Translated(10, -10),
         {INT_MAX, INT_MIN, INT_MAX, INT_MIN}},
        {"grown", Rect{INT_MIN + 1, 0, INT_MAX - 1, 5}.Shrunken(-3, 0), {INT_MIN, 0, INT_MAX, 5}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
    EXPECT_EQ((Rect{INT_MIN, INT_MIN, INT_MAX, INT_MAX}.GetSize()), (Size{INT_MAX, INT_MAX}));
    EXPECT_EQ((Point{INT_MAX, INT_MIN}.Translated(1, -1)), (Point{INT_MAX, INT_MIN}));
}

struct IntCase {
    const char* text;
    int expected;
};

TEST(ParseDecimalIntTest, LeadingDigitsWithOptionalBlanksAndSign) {
    const IntCase cases[] = {{"42", 42},
                             {"", 0},
                             {"abc", 0},
                             {"-7", -7},
                             {"+5", 5},
                             {"12px", 12},
                             {" 3", 3},
                             {"--3", 0},
                             {"2147483647", INT_MAX},
                             {"9999999999", INT_MAX},
                             {"-9999999999", INT_MIN},
                             {"0x10", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ui::ParseDecimalInt(c.text), c.expected) << '"' << c.text << '"';
}

// One pos text placed in a parent span: the origin and, with four items, the size.
struct PlaceCase {
    const char* pos;
    Rect span;
    int count;
    Point origin;
    Size size; // from ResolveSize(span size); zero without four items
};

void PrintTo(const PlaceCase& c, std::ostream* out) {
    *out << '"' << c.pos << '"';
}

class PosPlacement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PosPlacement, ResolvesAgainstTheParentSpan) {
    const PlaceCase& c = GetParam();
    const ui::PosSpec spec = ParsePos(c.pos);
    EXPECT_EQ(spec.count, c.count);
    const Point origin = spec.ResolveOrigin(c.span);
    EXPECT_EQ(origin, c.origin);
    EXPECT_EQ(spec.ResolveSize(c.span.GetSize()), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, PosPlacement,
    ::testing::Values(
        // centred from both sides in a 788-wide span: 160..628
        PlaceCase{"|-234,100,|234,164", {0, 0, 788, 600}, 4, {160, 100}, {468, 64}},
        // measured back from the right edge of a 500-wide parent: 464..488
        PlaceCase{"-36,12,-12,36", {0, 0, 500, 300}, 4, {464, 12}, {24, 24}},
        // "-0" is the far edge itself
        PlaceCase{"0,0,-0,-0", {0, 0, 320, 240}, 4, {0, 0}, {320, 240}},
        PlaceCase{"0,0,-0,-0", {10, 20, 330, 260}, 4, {10, 20}, {320, 240}},
        // width and height added to the origin's raw values
        PlaceCase{"10,20,w100,h30", {0, 0, 500, 500}, 4, {10, 20}, {100, 30}},
        // two items: origin only
        PlaceCase{"20,16", {5, 5, 100, 100}, 2, {25, 21}, {0, 0}},
        // three items are ignored: the span's corner
        PlaceCase{"1,2,3", {7, 9, 100, 100}, 0, {7, 9}, {0, 0}},
        PlaceCase{"5", {7, 9, 100, 100}, 0, {7, 9}, {0, 0}},
        PlaceCase{"", {7, 9, 100, 100}, 0, {7, 9}, {0, 0}},
        // text after a fourth item is ignored
        PlaceCase{"1,2,3,4,5,6", {0, 0, 100, 100}, 4, {1, 2}, {2, 2}},
        // empty items read 0
        PlaceCase{",", {3, 4, 100, 100}, 2, {3, 4}, {0, 0}},
        // centre of an odd span truncates toward zero, from a non-zero near edge
        PlaceCase{"|0,|-1", {1, 1, 10, 10}, 2, {5, 4}, {0, 0}},
        // an inverted four-item pos gives no negative size
        PlaceCase{"50,50,10,10", {0, 0, 100, 100}, 4, {50, 50}, {0, 0}},
        // "w" and "h" outside the third and fourth item add nothing
        PlaceCase{"w5,h6,w10,h10", {0, 0, 100, 100}, 4, {5, 6}, {10, 10}}));

// Numbers at the ends of int stop at INT_MAX / INT_MIN instead of wrapping to the other side.
INSTANTIATE_TEST_SUITE_P(
    Extremes, PosPlacement,
    ::testing::Values(
        // origin past the far end of int from a non-zero edge
        PlaceCase{"2147483647,0", {50, 0, 150, 100}, 2, {INT_MAX, 0}, {0, 0}},
        // back from a far edge below zero
        PlaceCase{"-2147483647,0", {-50, 0, -10, 100}, 2, {INT_MIN, 0}, {0, 0}},
        // back by a negative amount is forward
        PlaceCase{"--2147483648,0", {0, 0, 100, 100}, 2, {INT_MAX, 0}, {0, 0}},
        // centred, both ways
        PlaceCase{"|2147483647,|--2147483648", {0, 0, 100, 100}, 2, {INT_MAX, INT_MAX}, {0, 0}},
        // "w" adds the origin to a number already at the end
        PlaceCase{"10,0,w2147483647,10", {0, 0, 100, 100}, 4, {10, 0}, {INT_MAX - 10, 10}},
        PlaceCase{"0,-10,10,h-2147483647", {0, 0, 100, 100}, 4, {0, 90}, {10, 0}},
        // a size wider than int can hold
        PlaceCase{"-2147483647,0,2147483647,10",
                  {0, 0, 100, 100},
                  4,
                  {100 - INT_MAX, 0},
                  {INT_MAX, 10}}));

TEST(ParsePosTest, ScalesEveryValueAfterTheSums) {
    const auto doubled = [](int v) { return v * 2; };
    const ui::PosSpec spec = ParsePos("10,20,w100,-5", doubled);
    ASSERT_EQ(spec.count, 4);
    EXPECT_EQ(spec.items[0].value, 20);
    EXPECT_EQ(spec.items[1].value, 40);
    EXPECT_EQ(spec.items[2].value, 220) << "(100 + 10) * 2";
    EXPECT_EQ(spec.items[3].value, 10);
    EXPECT_TRUE(spec.items[3].fromFar);
}

TEST(ParsePosTest, FlagsComeInTheirOrderOnly) {
    const ui::PosSpec spec = ParsePos("|-5,-|5");
    ASSERT_EQ(spec.count, 2);
    EXPECT_EQ(spec.items[0], (ui::PosItem{true, true, 5}));
    // "|" after "-" is not a flag: the number reads as nothing
    EXPECT_EQ(spec.items[1], (ui::PosItem{false, true, 0}));
}

} // namespace
