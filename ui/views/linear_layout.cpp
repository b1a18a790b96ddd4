/*
 * Lays children end to end inside the layout's own rectangle: each one is measured, put next to a
 * running edge and handed its finished rectangle. A changed attribute after loading, or a change
 * or request from a child, runs the whole placement again. With wrap_content the same pass also
 * resizes the layout along its axis.
 */
#include "ui/views/linear_layout.h"

#include "ui/views/attribute_table.h"

namespace ui::BkWin {

namespace {

// The stored value is already scaled, so the new one is scaled before comparing. While loading,
// nothing is placed, as further attributes and the children are still to come.
template <int BkLinearLayout::*Field, bool Scaled>
int SetField(BkLinearLayout& l, std::string_view v, bool loading) {
    const int value = Scaled ? l.Scale(ParseDecimalInt(v)) : ParseDecimalInt(v);
    if (l.*Field == value)
        return 1;
    l.*Field = value;
    if (!loading)
        l.PlaceChildren();
    return 1;
}

constexpr ViewAttribute<BkLinearLayout> kAttributes[] = {
    {"layout_orientation", SetField<&BkLinearLayout::orientation, false>},
    {"layout_reverse", SetField<&BkLinearLayout::reverse, false>},
    {"layout_space", SetField<&BkLinearLayout::space, true>},
    {"clip_region", SetField<&BkLinearLayout::clipRegion, false>},
    {"wrap_content", SetField<&BkLinearLayout::wrapContent, false>},
};

} // namespace

int BkLinearLayout::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkDialog::SetAttribute(name, value, loading);
}

void BkLinearLayout::PlaceChildren() {
    if (orientation != 0 && orientation != 1)
        return;
    const bool horizontal = orientation == 0;
    const auto& children = Children();
    const int count = static_cast<int>(children.size());
    // Taken before the loop, so each child measures against the original room although
    // wrap_content changes rect_ on the way.
    const Size available = rect_.GetSize();
    // Running edge along the axis and the sum used by wrap_content.
    int edge =
        horizontal ? (reverse ? rect_.right : rect_.left) : (reverse ? rect_.bottom : rect_.top);
    int extent = 0;
    bool first = true;
    const BkLayoutParam* previous = nullptr;
    for (int k = 0; k < count; ++k) {
        CBkWindow& child = *children[reverse ? count - 1 - k : k];
        const BkLayoutParam& p = child.GetLayoutParam();
        // Floating children leave edge, extent and previous untouched, so their neighbours close
        // up as if they were absent.
        if (p.floating == 1) {
            PlaceChild(child);
            continue;
        }
        if ((child.GetState() & view_state::kHidden) && p.placeHolder != 1)
            continue;
        const Size size = child.Measure(available);
        Point at;
        if (horizontal) {
            at.y = rect_.top + p.marginTop;
            if (!reverse) {
                // The edge excludes the previous child's trailing margin, so that is added with
                // the gap. From left 0 with space 10, a child of width 50 and margins 5 and 3 gets
                // x 5 and edge 55; the next one starts at 55 + 10 + 3 = 68 plus its own left
                // margin.
                const int start = first ? edge : edge + space + previous->marginRight;
                at.x = start + p.marginLeft;
                edge = at.x + size.width;
            } else {
                const int end = first ? edge : edge - space - previous->marginLeft;
                at.x = end - size.width - p.marginRight;
                edge = at.x;
            }
            extent += (first ? 0 : space) + p.marginLeft + p.marginRight + size.width;
        } else {
            at.x = rect_.left + p.marginLeft;
            if (!reverse) {
                const int start = first ? edge : edge + space + previous->marginBottom;
                at.y = start + p.marginTop;
                edge = at.y + size.height;
            } else {
                const int end = first ? edge : edge - space - previous->marginTop;
                at.y = end - size.height - p.marginBottom;
                edge = at.y;
            }
            extent += (first ? 0 : space) + p.marginTop + p.marginBottom + size.height;
        }
        child.OnWindowPosChanged(at, size, true);
        if (child.IsContainer())
            if (auto* dialog = dynamic_cast<CBkDialog*>(&child))
                dialog->PlaceChildren();
        // The side where placement starts stays fixed and the opposite one moves. Without a child
        // in the flow the rectangle keeps its size.
        if (wrapContent) {
            if (horizontal && !reverse)
                rect_.right = rect_.left + extent;
            else if (horizontal)
                rect_.left = rect_.right - extent;
            else if (!reverse)
                rect_.bottom = rect_.top + extent;
            else
                rect_.top = rect_.bottom - extent;
        }
        previous = &p;
        first = false;
    }
}

void BkLinearLayout::Relayout() {
    // The rectangle may change during placement, so both the old and the new area are repainted.
    Invalidate();
    PlaceChildren();
    Invalidate();
}

void BkLinearLayout::OnChildAttributeChanged(CBkWindow&, std::string_view) {
    Relayout();
}

void BkLinearLayout::OnChildLayoutRequest(CBkWindow&) {
    Relayout();
}

void BkLinearLayout::PaintInRegion(cairo_t* cr, const Rect& region) {
    if (!clipRegion) {
        CBkDialog::PaintInRegion(cr, region);
        return;
    }
    // The clip would otherwise stay on cr for whatever is drawn next.
    cairo_save(cr);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.Width(), rect_.Height());
    cairo_clip(cr);
    CBkDialog::PaintInRegion(cr, region.Intersected(rect_));
    cairo_restore(cr);
}

} // namespace ui::BkWin
