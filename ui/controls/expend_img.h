#pragma once
// `expendimg`: a skin drawn as a nine-grid with the view's own margins (window shadows, rounded
// panels, background pictures of about the view's size).

#include "ui/paint/image.h"
#include "ui/views/bk_window.h"

namespace ui {

class CBkSkinBase;

class CBkExpendImg : public CBkWindow {
public:
    const char* GetElementName() const override { return "expendimg"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    void Paint(cairo_t* cr) override;

    std::string skin;
    int skinAlpha = 255;
    int marginLeft = 0;
    int marginRight = 0;
    int marginTop = 0;
    int marginBottom = 0;
    int stretch = 0;

private:
    // The skin rendered at its design size, made once per skin.
    CBkSkinBase* renderedSkin_ = nullptr;
    BkImage rendered_;
};

} // namespace ui
