#pragma once
// Check boxes and radio buttons: a small state picture at the left edge and the text beside it.

#include "ui/views/bk_window.h"

namespace ui {

class CBkCheckBox : public CBkWindow {
public:
    const char* GetElementName() const override { return "check"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    Size Measure(Size available) override;
    void Paint(cairo_t* cr) override;
    bool RepaintsOnStateChange() const override { return true; }
    void OnLButtonUp(Point p) override;

    std::string skin = "cmn_checkbox";
    std::string skinCheck = "cmn_checkbox_check";
    int boxWidth = 13; // "checkbox_size"
    int boxHeight = 0; // "checkbox_sizeH"; 0 takes the width
    int textSpacing = 4;
    int uniqueId = 0;

protected:
    // The box, in the view's coordinates.
    virtual Rect BoxRect() const;
    void PaintBoxAndText(cairo_t* cr, const Rect& box);
};

class CBkRadioBox : public CBkCheckBox {
public:
    CBkRadioBox();
    const char* GetElementName() const override { return "radio"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    void OnLButtonUp(Point p) override;

protected:
    Rect BoxRect() const override;
};

class CBkSelfDefineRadioBox : public CBkRadioBox {
public:
    const char* GetElementName() const override { return "customradio"; }
};

} // namespace ui
