#pragma once
// The framework kinds this program's own layouts do not use. Their element and attribute names are
// fixed; their drawing is kept plain: pictures, lines, rounded shapes, gradients, sliders, tabs.
// Each keeps its own attributes by name and reads them back when it paints.

#include "ui/views/bk_dialog.h"

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace ui {

// A kind whose own attributes are kept as texts.
template <class Base> class KeptAttributes : public Base {
public:
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override {
        for (std::string_view own : OwnNames()) {
            if (own != name)
                continue;
            auto& slot = values_[std::string(name)];
            if (slot == value)
                return 1;
            slot = std::string(value);
            if (!loading)
                this->Invalidate();
            return 1;
        }
        return Base::SetAttribute(name, value, loading);
    }
    std::string Text(std::string_view name) const {
        const auto it = values_.find(std::string(name));
        return it == values_.end() ? std::string() : it->second;
    }
    int Number(std::string_view name, int fallback = 0) const {
        const auto it = values_.find(std::string(name));
        return it == values_.end() ? fallback : ParseDecimalInt(it->second);
    }

protected:
    virtual std::span<const std::string_view> OwnNames() const = 0;

private:
    std::map<std::string, std::string> values_;
};

#define PELORIN_KIND(Class, Base, element, ...)                                                    \
    class Class : public KeptAttributes<Base> {                                                    \
    public:                                                                                        \
        const char* GetElementName() const override { return element; }                            \
        void Paint(cairo_t* cr) override;                                                          \
        void DrawBackground(cairo_t* cr) override {                                                \
            if (!DrawsOwnBackground())                                                             \
                Base::DrawBackground(cr);                                                          \
        }                                                                                          \
        bool DrawsOwnBackground() const;                                                           \
                                                                                                   \
    protected:                                                                                     \
        std::span<const std::string_view> OwnNames() const override {                              \
            static constexpr std::string_view kNames[] = {__VA_ARGS__};                            \
            return kNames;                                                                         \
        }                                                                                          \
    }

PELORIN_KIND(CBkImageBg, CBkWindow, "imgbg", "skin", "fill");
PELORIN_KIND(CBkImageScroll, CBkWindow, "scrollimg", "skin", "hscroll", "vscroll", "hpos", "vpos");
PELORIN_KIND(CBkImageEx, CBkWindow, "imgex", "skin", "sub", "alpha");
PELORIN_KIND(CBkImageEx2, CBkWindow, "imgex2", "skin", "sub", "alpha", "stretch", "topdraw");
PELORIN_KIND(CBkImgGray, CBkWindow, "imggray", "skin", "gray");
PELORIN_KIND(CBkImageRotale, CBkWindow, "imgrotale", "skin", "sub", "angle");
PELORIN_KIND(CBkImgbtnsized, CBkWindow, "imgbtnsized", "skin", "skinmid", "left");
PELORIN_KIND(CBkSkinBtnWnd, CBkWindow, "skinbtn", "skin");
PELORIN_KIND(CBkMemoryImage, CBkWindow, "memimage", "mempointer", "adaptwindow");
PELORIN_KIND(CBkStorageImage, CBkWindow, "storageimage", "filepath", "subwidth", "sub");
PELORIN_KIND(CBkStorageImageEx, CBkWindow, "storageimageex", "filepath", "subwidth", "sub",
             "alpha");
PELORIN_KIND(CBkIconWnd, CBkWindow, "icon", "src", "oem", "size");
PELORIN_KIND(CBkHIcon, CBkWindow, "hicon", "handle", "autodel");
PELORIN_KIND(CBkLine, CBkWindow, "hr", "size", "style");
PELORIN_KIND(CBkLineEx, CBkWindow, "hrex", "size", "style");
PELORIN_KIND(CBkLineViewEx, CBkWindow, "lineviewex", "dashstyle", "linecolor", "hover_linecolor",
             "push_linecolor", "vertical", "startcap", "endcap");
PELORIN_KIND(CBkRoundRect, CBkWindow, "rundrect", "rndwidht", "rndheight");
PELORIN_KIND(CBkRoundRectPath, CBkWindow, "rundrectpath", "rndwidht", "rndheight", "bdrawbg",
             "crline", "crlinealpha", "linesize");
PELORIN_KIND(LinearGradientCtrl, CBkWindow, "lineargradient", "startcolor", "stopcolor", "alpha",
             "angle");
PELORIN_KIND(CBKShadowText, CBkWindow, "shadowtext", "hovershadow", "normalshadow", "crshadowalpha",
             "crshaow");
PELORIN_KIND(CBkSliderViewEx, CBkDialog, "sliderviewex", "current_value", "max_value", "step_value",
             "enable_mousewhell");

#undef PELORIN_KIND

// `slider`: a thumb on a track at "sliderpos", 0 at the track's left end to 100 at its right end.
// A press puts the thumb under the pointer and a drag carries it along; each move to another
// position is reported to the host (code 15 with the new position).
class BkSlider : public KeptAttributes<CBkWindow> {
public:
    const char* GetElementName() const override { return "slider"; }
    void Paint(cairo_t* cr) override;
    void OnLButtonDown(Point p) override;
    void OnMouseMove(Point p) override;
    void OnLButtonUp(Point p) override;

    int Position() const;
    // The rectangle inside the "bg...margin" attributes that the thumb runs along.
    Rect Track() const;

protected:
    std::span<const std::string_view> OwnNames() const override {
        static constexpr std::string_view kNames[] = {
            "sliderpos",    "skinbg",        "skin",        "skinfront",
            "bgleftmargin", "bgrightmargin", "bgtopmargin", "bgbottommargin"};
        return kNames;
    }

private:
    // Puts the thumb at the position under `x`, within the range.
    void MoveTo(int x);

    bool dragging_ = false;
};

// Views that stand for embedded native windows or owner drawing: nothing of their own to paint.
class CBkRealWnd : public CBkWindow {
public:
    const char* GetElementName() const override { return "realwnd"; }
};
class CBkRealWnd2 : public CBkRealWnd {
public:
    const char* GetElementName() const override { return "realwnd2"; }
};
class CBkRealWndEx : public CBkRealWnd {
public:
    const char* GetElementName() const override { return "realwndex"; }
};
class BkDrawableView : public CBkWindow {
public:
    const char* GetElementName() const override { return "drawableview"; }
};

// A page of a tab control.
class CBkTab : public KeptAttributes<CBkDialog> {
public:
    const char* GetElementName() const override { return "tab"; }

protected:
    std::span<const std::string_view> OwnNames() const override {
        static constexpr std::string_view kNames[] = {"title", "hide"};
        return kNames;
    }
};

// Tab headers in a row and the selected page below them.
class CBkTabCtrl : public KeptAttributes<CBkDialog> {
public:
    const char* GetElementName() const override { return "tabctrl"; }
    void LoadChildren(const TiXmlElement* first) override;
    void PlaceChildren() override;
    void Paint(cairo_t* cr) override;
    void OnLButtonUp(Point p) override;
    int CurrentTab() const { return Number("cursel"); }
    void SelectTab(int index);

protected:
    std::span<const std::string_view> OwnNames() const override {
        static constexpr std::string_view kNames[] = {
            "cursel",  "tabwidth",  "tabheight", "tabpos",       "tabspacing", "vertfont",
            "tabskin", "frameskin", "iconskin",  "splitterskin", "framepos",   "icon-x",
            "icon-y",  "text-x",    "text-y",    "tabtext",      "Selfont",    "tabalign"};
        return kNames;
    }

private:
    Rect TabHeader(int index) const;
};

} // namespace ui
