#pragma once
// `progress`: a bar filled by (value - min) / (max - min), or a marquee that moves on each paint.

#include "ui/views/bk_window.h"

namespace ui {

class CBkProgress : public CBkWindow {
public:
    const char* GetElementName() const override { return "progress"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    void Paint(cairo_t* cr) override;

    // The range with min <= max and the value inside it.
    int Min() const { return std::min(min_, max_); }
    int Max() const { return std::max(min_, max_); }
    int Value() const;
    // Filled width for a bar of `width` pixels.
    int FilledWidth(int width) const;
    // How far the value is into the range, 0 to 100.
    int Percent() const;

    std::string bgSkin;
    std::string posSkin;
    int skinPosX = 0;
    int showPercent = 0;
    int progressBar = 0;

protected:
    // `whole` times how far the value is into the range.
    int PartOf(int whole) const;

    int min_ = 0;
    int max_ = 100;
    int value_ = 0;
    int marquee_ = 0;
};

class CBkProgressEx : public CBkProgress {
public:
    const char* GetElementName() const override { return "progressex"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;

    std::string extendText;
    int posImageLeft = 0;
};

} // namespace ui
