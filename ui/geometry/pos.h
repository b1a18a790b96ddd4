#pragma once
// The "pos" language that places a view inside its parent's span:
//   item  := ["|"] ["-"] ["w" | "h"] integer        (centre, from the far edge, add a width/height)
//   pos   := item "," item [ "," item "," item ]
// Two items give the origin only (the size comes from measuring); four give origin and far corner.
// "w" in the third item adds the first item's raw value, "h" in the fourth adds the second's, so
// "10,20,w100,h30" spans 100 x 30 from (10, 20). "-0" is the far edge itself.

#include "ui/geometry/geometry.h"

#include <array>
#include <functional>
#include <string_view>

namespace ui {

// Decimal text read the way layouts have always read numbers: optional blanks and sign, then the
// leading digits; 0 when there are none. Values beyond int are clamped.
int ParseDecimalInt(std::string_view text);

struct PosItem {
    bool centre = false;  // measured from the middle of the span
    bool fromFar = false; // measured back from the right / bottom edge
    int value = 0;        // already scaled

    friend bool operator==(const PosItem&, const PosItem&) = default;

    // The coordinate inside the span [nearEdge, farEdge].
    int Resolve(int nearEdge, int farEdge) const;
};

struct PosSpec {
    int count = 0; // 0 (no pos), 2 or 4
    std::array<PosItem, 4> items{};

    friend bool operator==(const PosSpec&, const PosSpec&) = default;

    bool HasOrigin() const { return count == 2 || count == 4; }
    bool HasSize() const { return count == 4; }

    // Top-left corner inside `span`; the span's own corner without a pos.
    Point ResolveOrigin(const Rect& span) const;
    // With four items: the size inside an available area of `available` (never negative).
    Size ResolveSize(Size available) const;
};

// Parses a pos text. Any count of items other than 2 or 4 gives an empty spec (count 0); text after
// a fourth item is ignored. `scale` is applied to every value after the "w"/"h" sums.
PosSpec ParsePos(std::string_view text, const std::function<int(int)>& scale = {});

} // namespace ui
