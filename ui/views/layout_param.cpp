/*
 * Maps layout_* attribute text onto the integer fields of BkLayoutParam through a table, and
 * bounds a given width or height by the limits held there. Scaling happens on the way in, so the
 * stored fields are final values and the clamp methods compare them without conversion.
 */
#include "ui/views/layout_param.h"

#include "ui/geometry/pos.h"

#include <algorithm>

namespace ui {

namespace {

enum class Kind { Plain, Size };

struct Field {
    std::string_view name;
    int BkLayoutParam::*member;
    Kind kind;
    bool scaled;
};

constexpr Field kFields[] = {
    {"margin_left", &BkLayoutParam::marginLeft, Kind::Plain, true},
    {"margin_right", &BkLayoutParam::marginRight, Kind::Plain, true},
    {"margin_top", &BkLayoutParam::marginTop, Kind::Plain, true},
    {"margin_bottom", &BkLayoutParam::marginBottom, Kind::Plain, true},
    {"place_holder", &BkLayoutParam::placeHolder, Kind::Plain, true},
    {"float", &BkLayoutParam::floating, Kind::Plain, false},
    {"min_width", &BkLayoutParam::minWidth, Kind::Plain, true},
    {"max_width", &BkLayoutParam::maxWidth, Kind::Plain, true},
    {"min_height", &BkLayoutParam::minHeight, Kind::Plain, true},
    {"max_height", &BkLayoutParam::maxHeight, Kind::Plain, true},
    {"width", &BkLayoutParam::width, Kind::Size, true},
    {"height", &BkLayoutParam::height, Kind::Size, true},
};

} // namespace

int BkLayoutParam::SetAttribute(std::string_view name, std::string_view value,
                                const std::function<int(int)>& scale, bool* changed) {
    constexpr std::string_view kPrefix = "layout_";
    if (changed)
        *changed = false;
    if (!name.starts_with(kPrefix))
        return -1;
    name.remove_prefix(kPrefix.size());
    for (const Field& field : kFields) {
        if (field.name != name)
            continue;
        int v = ParseDecimalInt(value);
        // Tested before scaling, so that a factor cannot turn a special size into another number.
        // At a scale of 2, layout_width -2 stays -2, 30 becomes 60 and -3 ends as 0.
        const bool keepSpecial = field.kind == Kind::Size &&
                                 (v == layout_size::kNotSet || v == layout_size::kMatchAvailable);
        if (field.scaled && !keepSpecial) {
            if (scale)
                v = scale(v);
            if (v < 0)
                v = 0;
        }
        if (changed)
            *changed = this->*field.member != v;
        this->*field.member = v;
        return 1;
    }
    return -1;
}

// std::clamp requires a lower bound no greater than the upper one, so the minimum wins a conflict:
// limits of 100 and 50 give 100 for every w.
int BkLayoutParam::ClampWidth(int w) const {
    return std::clamp(w, minWidth, std::max(minWidth, maxWidth));
}

int BkLayoutParam::ClampHeight(int h) const {
    return std::clamp(h, minHeight, std::max(minHeight, maxHeight));
}

} // namespace ui
