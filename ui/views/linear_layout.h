#pragma once
// BkLinearLayout: places its children one after another along one axis, with their layout margins
// and a gap between neighbours, optionally from the far end, and optionally growing with them.

#include "ui/views/bk_dialog.h"

namespace ui::BkWin {

class BkLinearLayout : public CBkDialog {
public:
    const char* GetElementName() const override { return "linearlayout"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;

    void PlaceChildren() override;
    void OnChildAttributeChanged(CBkWindow& child, std::string_view name) override;
    void OnChildLayoutRequest(CBkWindow& child) override;
    void PaintInRegion(cairo_t* cr, const Rect& region) override;

    int orientation = 0; // 0 horizontal, 1 vertical, other values: no layout
    int reverse = 0;
    int space = 0;
    int clipRegion = 0;
    int wrapContent = 0;

private:
    void Relayout();
};

} // namespace ui::BkWin
