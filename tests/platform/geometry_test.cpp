/*
 * Checks regions of pixels built up from rectangles, and the rectangle operations alone. Each
 * region case adds all its rectangles, then subtracts, and compares area, bounds and single points
 * with figures worked out by hand. Rectangles are half-open: left and top belong to them, right
 * and bottom do not, so {0, 0, 10, 10} holds (9, 9) but not (10, 10).
 */
#include "platform/geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::Point;
using platform::Rect;
using platform::Region;

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. An area of 0 also means that the region must call itself empty.
struct RegionCase {
    const char* name;
    std::vector<Rect> added;
    std::vector<Rect> subtracted;
    long long area;
    Rect bounds;
    std::vector<Point> inside;
    std::vector<Point> outside;
};

class RegionTest : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionTest, CoversExactlyThePixelsAddedAndNotTakenAway) {
    const auto& c = GetParam();
    Region region;
    for (const auto& r : c.added) {
        region.Add(r);
    }
    for (const auto& r : c.subtracted) {
        region.Subtract(r);
    }
    EXPECT_EQ(region.Area(), c.area);
    EXPECT_EQ(region.Bounds(), c.bounds);
    EXPECT_EQ(region.IsEmpty(), c.area == 0);
    for (auto p : c.inside) {
        EXPECT_TRUE(region.Contains(p)) << p.x << "," << p.y;
    }
    for (auto p : c.outside) {
        EXPECT_FALSE(region.Contains(p)) << p.x << "," << p.y;
    }
    // The pieces never overlap: their areas add up to the region's.
    long long sum = 0;
    // The sum cannot reveal an empty piece, so each is checked for that as well. The cast widens
    // the product before it can overflow.
    for (const auto& r : region.Rects()) {
        EXPECT_FALSE(r.IsEmpty());
        sum += static_cast<long long>(r.Width()) * r.Height();
    }
    EXPECT_EQ(sum, c.area);
}

// Overlaps count once: two 10 by 10 squares sharing 5 by 5 pixels give 100 + 100 - 25 = 175. The
// hole of 3 by 3 leaves 91, with (5, 5) outside but (6, 6) still inside. Points such as (12, 2)
// lie within the bounds yet outside the region, which a region kept as one bounding box would get
// wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionTest,
    testing::Values(
        RegionCase{
            "empty_rects_add_nothing", {{5, 5, 5, 9}, {3, 3, 1, 1}}, {}, 0, {}, {}, {{5, 5}}},
        RegionCase{"disjoint",
                   {{0, 0, 10, 10}, {20, 0, 30, 5}},
                   {},
                   150,
                   {0, 0, 30, 10},
                   {{0, 0}, {29, 4}},
                   {{15, 5}, {29, 5}, {10, 0}}},
        RegionCase{"overlap_counts_once",
                   {{0, 0, 10, 10}, {5, 5, 15, 15}},
                   {},
                   175,
                   {0, 0, 15, 15},
                   {{14, 14}, {7, 7}},
                   {{12, 2}, {2, 12}}},
        RegionCase{"contained_adds_nothing",
                   {{0, 0, 10, 10}, {2, 2, 4, 4}},
                   {},
                   100,
                   {0, 0, 10, 10},
                   {{9, 9}},
                   {{10, 10}}},
        RegionCase{"hole_punched",
                   {{0, 0, 10, 10}},
                   {{3, 3, 6, 6}},
                   91,
                   {0, 0, 10, 10},
                   {{2, 3}, {6, 6}},
                   {{3, 3}, {5, 5}}},
        RegionCase{"all_taken_away",
                   {{0, 0, 10, 10}, {10, 0, 20, 10}},
                   {{-5, -5, 25, 25}},
                   0,
                   {},
                   {},
                   {{0, 0}}},
        RegionCase{"negative_coordinates",
                   {{-10, -10, 0, 0}, {-5, -5, 5, 5}},
                   {},
                   175,
                   {-10, -10, 5, 5},
                   {{-10, -10}, {4, 4}},
                   {{-10, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RectTest, IntersectionAndUnion) {
    const Rect a{0, 0, 10, 10};
    // The larger left and top meet the smaller right and bottom: 5, 5, 10, 10.
    EXPECT_EQ(a.Intersected({5, 5, 20, 20}), (Rect{5, 5, 10, 10}));
    EXPECT_TRUE(a.Intersected({10, 0, 20, 10}).IsEmpty()); // touching edges share no pixel
    // An empty rectangle is neutral on either side of a union.
    EXPECT_EQ(a.United({}), a);
    EXPECT_EQ(Rect{}.United(a), a);
    // The union is the smallest rectangle around both, so it also covers pixels that neither has.
    EXPECT_EQ(a.United({20, 20, 30, 25}), (Rect{0, 0, 30, 25}));
}

} // namespace
