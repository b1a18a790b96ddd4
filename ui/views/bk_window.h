#pragma once
// CBkWindow: the base of every view. A view is a rectangle inside its host window with an element
// name, attributes, a state and a style class; it measures itself, paints itself with cairo and
// answers hit tests. Views refer to each other by handle, so a destroyed view is simply not found.

#include "ui/geometry/geometry.h"
#include "ui/geometry/pos.h"
#include "ui/paint/style.h"
#include "ui/paint/value_formats.h"
#include "ui/paint/view_look.h"
#include "ui/views/layout_param.h"
#include "ui/views/view_host.h"

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TiXmlElement;

namespace ui {

class CBkWindow;
class CBkDialog;

// Size flags.
namespace size_flag {
constexpr std::uint32_t kWidthFixed = 0x1;
constexpr std::uint32_t kWidthContent = 0x2;
constexpr std::uint32_t kWidthFill = 0x4;
constexpr std::uint32_t kHeightFixed = 0x10;
constexpr std::uint32_t kHeightContent = 0x20;
constexpr std::uint32_t kHeightFill = 0x40;
constexpr std::uint32_t kInFlow = 0x100;
constexpr std::uint32_t kFloating = 0x200;
} // namespace size_flag

// Creates views by element name; a creator that cannot make a kind asks the one it extends.
class IBkControlCreator {
public:
    virtual std::unique_ptr<CBkWindow> CreateView(std::string_view elementName) = 0;

protected:
    ~IBkControlCreator() = default;
};

// The process-wide handle table.
CBkWindow* FindView(ViewHandle handle);
// Handles of the live views whose "group" is `group`, in creation order.
std::vector<ViewHandle> ViewsInGroup(std::string_view group);

class CBkWindow {
public:
    CBkWindow();
    virtual ~CBkWindow();
    CBkWindow(const CBkWindow&) = delete;
    CBkWindow& operator=(const CBkWindow&) = delete;

    virtual const char* GetElementName() const = 0;
    bool IsElement(std::string_view name) const { return name == GetElementName(); }
    virtual bool IsContainer() const { return false; }

    // Attributes, inner text, "show" and the size rules; containers then load their children.
    virtual void LoadFromXml(const TiXmlElement& element);
    // 1 when taken; negative for unknown names and rejected values.
    virtual int SetAttribute(std::string_view name, std::string_view value, bool loading);
    // Runs after every attribute of the element was applied.
    virtual void OnAttributesFinished() {}

    // --- identity and tree
    ViewHandle GetHandle() const { return handle_; }
    int GetId() const { return id_; }
    void SetId(int id) { id_ = id; }
    CBkWindow* GetParent() const { return FindView(parent_); }
    void SetParent(ViewHandle parent) { parent_ = parent; }
    IViewHost* GetHost() const { return host_; }
    virtual void SetHostWindow(IViewHost* host) { host_ = host; }
    IBkControlCreator* GetCreator() const { return creator_; }
    void SetCreator(IBkControlCreator* creator) { creator_ = creator; }

    // --- geometry and layout
    const Rect& GetRect() const { return rect_; }
    const PosSpec& GetPos() const { return pos_; }
    std::uint32_t GetSizeFlags() const { return sizeFlags_; }
    bool IsFloating() const { return (sizeFlags_ & size_flag::kFloating) != 0; }
    const BkLayoutParam& GetLayoutParam() const { return layoutParam_; }
    // Places the view at `origin` with `available` room; `direct` takes origin and size as they
    // are (linear layouts and lists give rectangles directly).
    virtual void OnWindowPosChanged(Point origin, Size available, bool direct);
    // The size the view wants within `available`.
    virtual Size Measure(Size available);
    // Asks the parent to lay this view out again.
    void RequestLayout();
    int Scale(int value) const;
    // Whether the view's numbers are scaled; children take it from their parent (the layer).
    int GetDpiAware() const { return dpiAware_; }
    void SetDpiAware(int dpiAware) { dpiAware_ = dpiAware; }

    // --- state
    std::uint32_t GetState() const { return state_; }
    // Adds and removes state bits; repaints when the look depends on them. Returns the old state.
    virtual std::uint32_t ChangeState(std::uint32_t add, std::uint32_t remove);
    bool IsVisibleDeep() const;  // neither it nor an ancestor hidden
    bool IsDisabledDeep() const; // it or an ancestor disabled
    // Sets or clears the hidden bit when visibility changes, then tells the parent.
    void SetVisible(bool show);
    virtual bool RepaintsOnStateChange() const;
    bool IsTransparent() const { return transparent_ != 0; }
    bool AcceptsHeaderLButton() const { return headAcceptLButton_ != 0; }

    // --- text and look
    const std::wstring& GetInnerText() const { return innerText_; }
    // Replaces the text; a view sized by its content measures again and tells its parent.
    void SetInnerText(std::wstring text);
    const std::wstring& GetTip() const { return tip_; }
    const std::wstring& GetHref() const { return href_; }
    const std::string& GetClassName() const { return className_; }
    const BkStyle& GetStyle() const;
    std::uint32_t TextFlags() const;
    int GetNotifyMask() const { return notifyMask_; }
    int GetUserData() const { return userData_; }
    Cursor GetCursor() const { return GetStyle().cursor; }

    // --- hit testing and painting
    virtual ViewHandle HitTest(Point point, bool onlyEnabled);
    // Skips the view when its rectangle does not meet `region`.
    virtual void PaintInRegion(cairo_t* cr, const Rect& region);
    virtual void DrawBackground(cairo_t* cr);
    // The kind's own drawing (text for plain views).
    virtual void Paint(cairo_t* cr);
    // Background and own drawing as if the view lay at `place` (lists paint their rows in
    // row-local coordinates this way).
    void PaintSelfAt(cairo_t* cr, const Rect& place);
    // Asks the host to repaint this view's rectangle (only while it is visible).
    void Invalidate();
    void InvalidateRect(const Rect& rect);

    // --- mouse, in the coordinates the view's rectangle is in
    virtual void OnMouseMove(Point) {}
    virtual void OnLButtonDown(Point) {}
    virtual void OnLButtonUp(Point) {}
    virtual void OnLButtonDblClk(Point) {}
    virtual void OnRButtonDown(Point) {}
    virtual void OnRButtonUp(Point) {}
    virtual void OnMouseLeave() {}
    virtual void OnMouseWheel(Point, int /*delta*/) {}

protected:
    // Sends a notification to the host window.
    void Notify(ViewNotification notification) const;
    const TextLook ResolveLook() const;
    ViewLookAttributes LookAttributes() const;
    // Text measured with the view's font and class margins within `available`.
    Size MeasureContent(Size available) const;
    // Applies width/height/fill rules after measuring; used by OnWindowPosChanged.
    void MoveAndSize(Point origin, Size available, Size measured);
    void Repaint() { Invalidate(); }

    Rect rect_;
    std::wstring innerText_;
    std::uint32_t state_ = 0;
    int dpiAware_ = 0;
    PosSpec pos_;

private:
    friend struct CBkWindowAttributes;
    void ApplySizeRules(const TiXmlElement& element);

    ViewHandle handle_;
    ViewHandle parent_ = 0;
    IViewHost* host_ = nullptr;
    int id_ = 0;
    std::uint32_t sizeFlags_ = 0;
    int fixedWidth_ = 0;
    int fixedHeight_ = 0;
    std::uint32_t valign_ = 0;
    std::uint32_t align_ = 0;
    std::wstring href_;
    int transparent_ = 0;
    std::wstring tip_;
    std::string className_;
    Colour crbg_ = kColourUnset;
    Colour crtext_ = kColourUnset;
    std::uint16_t fontCode_ = 0;
    int alphaText_ = -1;
    int headAcceptLButton_ = 0;
    int forceUpdateStyle_ = 0;
    int autoFixTextRect_ = 1;
    int border_ = 0;
    int userData_ = 0;
    int correctDrawBg_ = 0;
    BkLayoutParam layoutParam_;
    int notifyMask_ = 0;
    std::string group_;
    IBkControlCreator* creator_ = nullptr;

public:
    const std::string& GetGroup() const { return group_; }
    // Lists the view under `group` in the handle table (empty: no group).
    void SetGroup(std::string group);
    int IsBorder() const { return border_; }
    bool AutoFixTextRect() const { return autoFixTextRect_ != 0; }
};

} // namespace ui
