#pragma once
// Containers: CBkDialog holds child views, places them by their pos inside its own rectangle
// (shrunk by its class margins), paints them in child order and hit-tests them from the last to
// the first, so later children lie over earlier ones.

#include "ui/views/bk_window.h"

#include <memory>
#include <vector>

namespace ui {

class CBkContainerWnd : public CBkWindow {
public:
    bool IsContainer() const override { return true; }
};

class CBkPanel : public CBkContainerWnd {};

class CBkDialog : public CBkPanel {
public:
    const char* GetElementName() const override { return "dlg"; }
    int SetAttribute(std::string_view name, std::string_view value, bool loading) override;
    void LoadFromXml(const TiXmlElement& element) override;
    void SetHostWindow(IViewHost* host) override;

    // Creates the children of the element through the creator; unknown names are skipped.
    virtual void LoadChildren(const TiXmlElement* firstElement);
    // Takes `child` as the last child (it gets this container as parent, host and creator).
    CBkWindow* AppendChild(std::unique_ptr<CBkWindow> child);
    const std::vector<std::unique_ptr<CBkWindow>>& Children() const { return children_; }

    // Direct children first (first match), then each child container in order.
    CBkWindow* FindChildById(int id) const;

    void OnWindowPosChanged(Point origin, Size available, bool direct) override;
    virtual void PlaceChildren();
    virtual void PlaceChild(CBkWindow& child);
    // The area children are placed in: the rectangle shrunk by the class margins.
    virtual Rect ChildSpan() const;
    virtual void OnChildAttributeChanged(CBkWindow& child, std::string_view name);
    // A child's position attributes changed after loading.
    virtual void OnChildLayoutRequest(CBkWindow& child);

    ViewHandle HitTest(Point point, bool onlyEnabled) override;
    void PaintInRegion(cairo_t* cr, const Rect& region) override;
    bool OnlyDrawChild() const { return onlyDrawChild_ != 0; }
    void SetOnlyDrawChild(int value) { onlyDrawChild_ = value; }

protected:
    void PaintChildren(cairo_t* cr, const Rect& region);
    int onlyDrawChild_ = 0;

private:
    std::vector<std::unique_ptr<CBkWindow>> children_;
};

} // namespace ui
