/*
 * Turns a pos text into items and items into coordinates. ParsePos cuts the text at commas,
 * ParseItem reads the marks and number of a piece, and the w/h sums are folded in before scaling,
 * so a finished PosSpec holds plain offsets. The Resolve methods then measure those offsets
 * against the span they are given. Coordinate sums are made in 64 bits and then clamped to int.
 */
#include "ui/geometry/pos.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace ui {

int ParseDecimalInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capped at one past INT_MAX after each digit, so a long run of digits cannot overflow the
        // 64-bit value, while -2147483648 still comes out exactly once the sign is applied.
        if (value > static_cast<std::int64_t>(INT_MAX) + 1)
            value = static_cast<std::int64_t>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value);
}

namespace {

// Sums of coordinates stop at the ends of int rather than wrapping to the other side.
int Saturated(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

} // namespace

int PosItem::Resolve(int nearEdge, int farEdge) const {
    const std::int64_t near = nearEdge, far = farEdge, v = value;
    // In the span 0 to 200, "|10" gives 110 and "|-10" gives 90: with both marks the minus means
    // before the middle, not back from the far edge.
    if (centre)
        return Saturated(near + (far - near) / 2 + (fromFar ? -v : v));
    if (fromFar)
        return Saturated(far - v);
    return Saturated(near + v);
}

Point PosSpec::ResolveOrigin(const Rect& span) const {
    if (!HasOrigin())
        return span.Origin();
    return {items[0].Resolve(span.left, span.right), items[1].Resolve(span.top, span.bottom)};
}

Size PosSpec::ResolveSize(Size available) const {
    if (!HasSize())
        return {};
    // Both corners resolve in a span that starts at 0, so "10,20,w100,h30" in a width of 400 gives
    // 110 - 10 = 100. Corners in reverse order give 0.
    const std::int64_t width =
        std::int64_t{items[2].Resolve(0, available.width)} - items[0].Resolve(0, available.width);
    const std::int64_t height =
        std::int64_t{items[3].Resolve(0, available.height)} - items[1].Resolve(0, available.height);
    return {std::max(Saturated(width), 0), std::max(Saturated(height), 0)};
}

namespace {

struct RawItem {
    PosItem item;
    char addend = 0; // 'w', 'h' or 0
};

RawItem ParseItem(std::string_view text) {
    RawItem raw;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '|') {
        raw.item.centre = true;
        ++i;
    }
    if (i < text.size() && text[i] == '-') {
        raw.item.fromFar = true;
        ++i;
    }
    if (i < text.size() && (text[i] == 'w' || text[i] == 'h')) {
        raw.addend = text[i];
        ++i;
    }
    raw.item.value = ParseDecimalInt(text.substr(i));
    return raw;
}

} // namespace

PosSpec ParsePos(std::string_view text, const std::function<int(int)>& scale) {
    std::vector<std::string_view> parts;
    while (parts.size() < 4) {
        const std::size_t comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    if (parts.size() != 2 && parts.size() != 4)
        return {};

    std::array<RawItem, 4> raw{};
    for (std::size_t i = 0; i < parts.size(); ++i)
        raw[i] = ParseItem(parts[i]);
    if (parts.size() == 4) {
        // Without the mark the third item is a coordinate of its own. Only the first item's number
        // is added, not its centre or far-edge flag.
        if (raw[2].addend == 'w')
            raw[2].item.value = Saturated(std::int64_t{raw[2].item.value} + raw[0].item.value);
        if (raw[3].addend == 'h')
            raw[3].item.value = Saturated(std::int64_t{raw[3].item.value} + raw[1].item.value);
    }

    PosSpec spec;
    spec.count = static_cast<int>(parts.size());
    for (int i = 0; i < spec.count; ++i) {
        spec.items[i] = raw[i].item;
        if (scale)
            spec.items[i].value = scale(spec.items[i].value);
    }
    return spec;
}

} // namespace ui
