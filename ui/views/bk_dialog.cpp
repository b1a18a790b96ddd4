/*
 * Implements a container view that owns its children and passes loading, placement, hit tests and
 * painting on to them. LoadFromXml sets the container's own attributes and then creates the
 * children; OnWindowPosChanged sets rect_ and then places each child inside ChildSpan. Children
 * report back through their parent: a changed position arrives at OnChildLayoutRequest, which
 * places that one child anew.
 */
#include "ui/views/bk_dialog.h"

#include "ui/views/attribute_table.h"

#include <tinyxml.h>

namespace ui {

namespace {

constexpr ViewAttribute<CBkDialog> kDialogAttributes[] = {
    {"onlydrawchild",
     [](CBkDialog& d, std::string_view v, bool) {
         d.SetOnlyDrawChild(ParseDecimalInt(v));
         return 1;
     }},
};

} // namespace

int CBkDialog::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kDialogAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkPanel::SetAttribute(name, value, loading);
}

void CBkDialog::LoadFromXml(const TiXmlElement& element) {
    // The container's attributes come first because LoadChildren hands its DPI setting on to each
    // child.
    CBkPanel::LoadFromXml(element);
    LoadChildren(element.FirstChildElement());
}

void CBkDialog::SetHostWindow(IViewHost* host) {
    CBkPanel::SetHostWindow(host);
    for (auto& child : children_)
        child->SetHostWindow(host);
}

void CBkDialog::LoadChildren(const TiXmlElement* first) {
    IBkControlCreator* creator = GetCreator();
    if (!creator)
        return;
    for (const TiXmlElement* e = first; e; e = e->NextSiblingElement()) {
        std::unique_ptr<CBkWindow> child = creator->CreateView(e->Value());
        if (!child)
            continue;
        // LoadFromXml scales lengths and may create grandchildren, so the parent, host, creator
        // and DPI setting must be in place before it runs.
        child->SetParent(GetHandle());
        child->SetHostWindow(GetHost());
        child->SetCreator(creator);
        child->SetDpiAware(GetDpiAware());
        child->LoadFromXml(*e);
        children_.push_back(std::move(child));
    }
}

CBkWindow* CBkDialog::AppendChild(std::unique_ptr<CBkWindow> child) {
    child->SetParent(GetHandle());
    child->SetHostWindow(GetHost());
    if (!child->GetCreator())
        child->SetCreator(GetCreator());
    children_.push_back(std::move(child));
    // The pointer is borrowed; it survives growth of the vector because only the unique_ptrs move,
    // not the views.
    return children_.back().get();
}

CBkWindow* CBkDialog::FindChildById(int id) const {
    for (const auto& child : children_) {
        if (child->GetId() == id)
            return child.get();
    }
    for (const auto& child : children_) {
        if (const auto* dialog = dynamic_cast<const CBkDialog*>(child.get())) {
            if (CBkWindow* found = dialog->FindChildById(id))
                return found;
        }
    }
    return nullptr;
}

Rect CBkDialog::ChildSpan() const {
    const BkStyle& style = GetStyle();
    return rect_.Shrunken(style.xMargin, style.yMargin);
}

void CBkDialog::OnWindowPosChanged(Point origin, Size available, bool direct) {
    // ChildSpan reads rect_, so the base class must set it before the children are placed.
    CBkPanel::OnWindowPosChanged(origin, available, direct);
    PlaceChildren();
}

void CBkDialog::PlaceChildren() {
    for (auto& child : children_)
        PlaceChild(*child);
}

void CBkDialog::PlaceChild(CBkWindow& child) {
    const Rect span = ChildSpan();
    child.OnWindowPosChanged(child.GetPos().ResolveOrigin(span), span.GetSize(), false);
}

void CBkDialog::OnChildAttributeChanged(CBkWindow&, std::string_view) {}

void CBkDialog::OnChildLayoutRequest(CBkWindow& child) {
    // The first call repaints the area the child leaves, the second the area it covers afterwards.
    child.Invalidate();
    PlaceChild(child);
    child.Invalidate();
}

ViewHandle CBkDialog::HitTest(Point point, bool onlyEnabled) {
    if (!rect_.Contains(point))
        return 0;
    if (onlyDrawChild_)
        return GetHandle();
    // Floating children are tried before the others, and within each pass the last child comes
    // first. A hidden or transparent child is passed over, so the point can reach a sibling
    // beneath it or the container itself.
    for (const bool floatingPass : {true, false}) {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            CBkWindow& child = **it;
            if (child.IsFloating() != floatingPass)
                continue;
            if ((child.GetState() & view_state::kHidden) || child.IsTransparent())
                continue;
            if (const ViewHandle hit = child.HitTest(point, onlyEnabled))
                return hit;
        }
    }
    return GetHandle();
}

void CBkDialog::PaintInRegion(cairo_t* cr, const Rect& region) {
    if (!rect_.Intersects(region))
        return;
    CBkPanel::PaintInRegion(cr, region);
    PaintChildren(cr, region);
}

void CBkDialog::PaintChildren(cairo_t* cr, const Rect& region) {
    for (auto& child : children_) {
        if (child->GetState() & view_state::kHidden)
            continue;
        child->PaintInRegion(cr, region);
    }
}

} // namespace ui
