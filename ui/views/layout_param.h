#pragma once
// The "layout_*" attributes every view carries: margins, a wanted size, limits, and how a linear
// layout treats the view (floating, keeping its place while hidden).

#include <climits>
#include <functional>
#include <string_view>

namespace ui {

namespace layout_size {
constexpr int kNotSet = -1;
constexpr int kMatchAvailable = -2;
} // namespace layout_size

struct BkLayoutParam {
    int marginLeft = 0;
    int marginRight = 0;
    int marginTop = 0;
    int marginBottom = 0;
    int width = layout_size::kNotSet;
    int height = layout_size::kNotSet;
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = INT_MAX;
    int maxHeight = INT_MAX;
    int placeHolder = 0;
    int floating = 0;

    // Takes "layout_<name>"; 1 when taken (also when the value did not change), -1 for other
    // names. `changed` tells whether a value moved. Every value except "layout_float" goes
    // through `scale`; -1 and -2 of the sizes stay as they are and other negative results are 0.
    int SetAttribute(std::string_view name, std::string_view value,
                     const std::function<int(int)>& scale, bool* changed = nullptr);

    int ClampWidth(int w) const;
    int ClampHeight(int h) const;
};

} // namespace ui
