/*
 * Implements a scrolling list: rows laid end to end along one axis, and the bar that scrolls them.
 * Relayout sums the row extents, gives the bar its range and then runs LayoutRows, which places
 * rows from the scroll position held in the bar's model. Mouse input enters the list in host
 * coordinates, goes to the bar or a row in list-local ones, and a row passes it to its children in
 * row-local ones. Repaint requests travel the opposite way through MessageSink. Views under the
 * mouse are remembered as handles and looked up again, with a null check, before use.
 */
#include "ui/controls/list_wnd.h"

#include "ui/controls/check_box.h"
#include "ui/resources/xml_document.h"
#include "ui/views/attribute_table.h"
#include "ui/views/view_input.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace ui {

namespace {

int Int(std::string_view v) {
    return ParseDecimalInt(v);
}

// The longest a list's content may be. A row's extent and the sum of them stop here, so a row's
// position (down to minus this when scrolled to the end) plus its extent always fits in int.
constexpr std::int64_t kMaxListExtent = INT_MAX / 2;

// Negative extents count as 0. The parameter is 64-bit so that callers can add two clamped values
// first: the largest such sum, 2 * 1073741823, is cut back to 1073741823 here.
int ClampedExtent(std::int64_t extent) {
    return static_cast<int>(std::clamp<std::int64_t>(extent, 0, kMaxListExtent));
}

// Splits alpha, red, green and blue from the high byte down into cairo's 0..1 range: 0x80FF0000
// gives red 1.0 at alpha 128/255, about 0.5.
void SetSourceArgb(cairo_t* cr, std::uint32_t argb) {
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                          (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
}

} // namespace

// ---------------------------------------------------------------------------------- scroll bar

namespace {

// The sizes are stored as written, without DPI scaling, because Measure scales them when asked.
// `permanent_hide` goes through a setter instead of a plain field.
constexpr ViewAttribute<CBkWindowScollBar> kBarAttributes[] = {
    {"barwidth",
     [](CBkWindowScollBar& b, std::string_view v, bool) {
         b.barWidth = Int(v);
         return 1;
     }},
    {"barheight",
     [](CBkWindowScollBar& b, std::string_view v, bool) {
         b.barHeight = Int(v);
         return 1;
     }},
    {"color_bar",
     [](CBkWindowScollBar& b, std::string_view v, bool) {
         b.colourBar = ParseHex(v);
         return 1;
     }},
    {"color_bar_hv",
     [](CBkWindowScollBar& b, std::string_view v, bool) {
         b.colourBarHover = ParseHex(v);
         return 1;
     }},
    {"color_bar_border",
     [](CBkWindowScollBar& b, std::string_view v, bool) {
         b.colourBarBorder = ParseHex(v);
         return 1;
     }},
    {"rectanglebar",
     [](CBkWindowScollBar& b, std::string_view v, bool) {
         b.rectangleBar = Int(v);
         return 1;
     }},
    {"permanent_hide",
     [](CBkWindowScollBar& b, std::string_view v, bool) {
         b.SetPermanentHide(Int(v) != 0);
         return 1;
     }},
};

} // namespace

// The bar's own table is tried first; kNotInTable is the one result that passes the attribute on
// to the base class, so a name in the table hides a base attribute of the same name.
int CBkWindowScollBar::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(kBarAttributes, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkWindow::SetAttribute(name, value, loading);
}

// The space offered is ignored. The list uses just the component across its scroll axis: the width
// for a vertical bar, the height for a horizontal one.
Size CBkWindowScollBar::Measure(Size) {
    return {Scale(barWidth), Scale(barHeight)};
}

// The model works along one axis, so it gets the length of the bar in the scroll direction. The
// rectangle is in list-local coordinates.
void CBkWindowScollBar::SetBarRect(const Rect& rect) {
    rect_ = rect;
    model_.SetBarLength(horizontal_ ? rect.Width() : rect.Height());
}

// The model decides from the two extents whether a bar is needed; its answer is copied into the
// view state. Relayout therefore calls this before it asks IsShown.
void CBkWindowScollBar::SetRange(int visible, int total) {
    model_.SetRange(visible, total);
    if (model_.hidden)
        state_ |= view_state::kHidden;
    else
        state_ &= ~view_state::kHidden;
}

// Returns the model's result, which callers compare with 0 to decide whether rows must be placed
// again. onScrolled is not called from here, so the caller has to run LayoutRows itself.
int CBkWindowScollBar::SetPosition(int position) {
    return model_.SetPosition(position);
}

// Reaches two pixels past the bar on both long sides, so that a thin bar is easier to hit. The
// ends are not extended.
Rect CBkWindowScollBar::TrackRect() const {
    return horizontal_ ? Rect{rect_.left, rect_.top - 2, rect_.right, rect_.bottom + 2}
                       : Rect{rect_.left - 2, rect_.top, rect_.right + 2, rect_.bottom};
}

// Inset by two pixels on both long sides: a bar from x 92 to 100 has a thumb from 94 to 98. Offset
// and length along the axis come from the model.
Rect CBkWindowScollBar::ThumbRect() const {
    if (horizontal_) {
        const int start = rect_.left + model_.thumbOffset;
        return {start, rect_.top + 2, start + model_.thumbLength, rect_.bottom - 2};
    }
    const int start = rect_.top + model_.thumbOffset;
    return {rect_.left + 2, start, rect_.right - 2, start + model_.thumbLength};
}

ViewHandle CBkWindowScollBar::HitTest(Point point, bool) {
    return IsShown() && TrackRect().Contains(point) ? GetHandle() : 0;
}

void CBkWindowScollBar::Paint(cairo_t* cr) {
    if (!IsShown())
        return;
    // start and end are positions along the scroll axis, so the same arithmetic serves both
    // orientations.
    const Rect thumb = ThumbRect();
    const int barStart = horizontal_ ? rect_.left : rect_.top;
    const int barEnd = horizontal_ ? rect_.right : rect_.bottom;
    int start = horizontal_ ? thumb.left : thumb.top;
    int end = horizontal_ ? thumb.right : thumb.bottom;
    // Keeps a two pixel gap at both ends of the bar. A thumb from 0 to 40 on a bar starting at 0
    // is drawn from 2 to 42, keeping its length; at the far end it is cut short instead. This
    // affects drawing alone, as hit tests use ThumbRect.
    if (start <= barStart) {
        start = barStart + 2;
        end += 2;
    }
    end = std::min(end, barEnd - 2);
    const int thickness = horizontal_ ? thumb.Height() : thumb.Width();
    const double centre = horizontal_ ? thumb.top + thickness / 2.0 : thumb.left + thickness / 2.0;
    // The thumb is one thick line whose caps reach half its thickness past the end points, so
    // these are pulled in by as much. With thickness 4 and a thumb from 2 to 42, the line runs
    // from 4 to 39.
    const double from = start + thickness / 2;
    const double to = end - thickness / 2 - 1;
    const bool active = (GetState() & (view_state::kHover | view_state::kPressed)) != 0;
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    SetSourceArgb(cr, active ? colourBarHover : colourBar);
    cairo_set_line_width(cr, thickness);
    cairo_set_line_cap(cr, rectangleBar ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_ROUND);
    if (horizontal_) {
        cairo_move_to(cr, from, centre);
        // A thumb shorter than its thickness would put `to` before `from`; the max stops the line
        // from running backwards.
        cairo_line_to(cr, std::max(from, to), centre);
    } else {
        cairo_move_to(cr, centre, from);
        cairo_line_to(cr, centre, std::max(from, to));
    }
    cairo_stroke(cr);
    // A border colour with zero alpha means no outline.
    if ((colourBarBorder >> 24) != 0) {
        SetSourceArgb(cr, colourBarBorder);
        cairo_set_line_width(cr, 1);
        const Rect outline = horizontal_ ? Rect{start, thumb.top, end, thumb.bottom}
                                         : Rect{thumb.left, start, thumb.right, end};
        // A line one unit wide covers whole pixels when it runs through their centres, hence the
        // half pixel offset and the size reduced by one.
        const double x = outline.left + 0.5, y = outline.top + 0.5;
        const double w = outline.Width() - 1, h = outline.Height() - 1;
        const double r = rectangleBar ? 0 : (thickness / 2 * 2) / 2.0;
        if (r <= 0) {
            cairo_rectangle(cr, x, y, w, h);
        } else {
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
            cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
            cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
            cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
            cairo_close_path(cr);
        }
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

void CBkWindowScollBar::OnLButtonDown(Point p) {
    const Rect thumb = ThumbRect();
    // Undoes the inset of ThumbRect, so the thumb can be grabbed over the full thickness of the
    // bar.
    const Rect grabbable = horizontal_
                               ? Rect{thumb.left, thumb.top - 2, thumb.right, thumb.bottom + 2}
                               : Rect{thumb.left - 2, thumb.top, thumb.right + 2, thumb.bottom};
    if (grabbable.Contains(p)) {
        dragMode_ = 1;
        last_ = p;
        return;
    }
    if (!TrackRect().Contains(p))
        return;
    // A press on the track moves the thumb until its nearer edge meets the pointer, and mode 2
    // keeps later moves from dragging it. With a thumb from 20 to 60, a press at 100 moves it by
    // 40 and one at 5 by -15. A press beside the thumb, in the margin TrackRect adds, lies between
    // start and end and moves nothing.
    dragMode_ = 2;
    const int at = Along(p);
    const int start = horizontal_ ? thumb.left : thumb.top;
    const int end = horizontal_ ? thumb.right : thumb.bottom;
    if (at > end)
        MoveThumbBy(at - end);
    else if (at < start)
        MoveThumbBy(at - start);
}

void CBkWindowScollBar::OnMouseMove(Point p) {
    if (dragMode_ != 1)
        return;
    // The step is measured from the previous move event, not from the press, so last_ has to
    // advance even when the thumb does not.
    const int d = Along(p) - Along(last_);
    last_ = p;
    if (d != 0)
        MoveThumbBy(d);
}

// The model turns thumb pixels into a change of position. The owner is told when that change is
// not zero; this callback is how a drag on the bar reaches the rows.
void CBkWindowScollBar::MoveThumbBy(int d) {
    const int delta = model_.MoveThumbBy(d);
    if (delta != 0 && onScrolled)
        onScrolled(delta);
}

// ---------------------------------------------------------------------------------- rows

int CBkListItem::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    // `height` and `width` are scaled as they are read, so the row's DPI setting must be in place
    // before its attributes load. An unchanged value returns early and costs no layout.
    int* field = nullptr;
    int v = 0;
    if (name == "height" || name == "width") {
        field = name == "height" ? &height_ : &width_;
        v = Scale(Int(value));
    } else if (name == "viewvisible") {
        viewVisible_ = Int(value);
        return 1;
    } else {
        return CBkDialog::SetAttribute(name, value, loading);
    }
    if (*field == v)
        return 1;
    *field = v;
    // A new size marks the children for placement. While loading, the list is left alone: the row
    // is not yet in rows_, and whoever adds it lays the list out later. Afterwards the whole list
    // is laid out again, since the following rows move too.
    needsLayout_ = true;
    if (!loading && list_)
        list_->Relayout();
    return 1;
}

// The size comes from the attributes alone, not from the space offered or the children. Negative
// values count as 0.
Size CBkListItem::Measure(Size) {
    return {std::max(width_, 0), std::max(height_, 0)};
}

// Children are placed in row-local coordinates, with the row's corner at 0,0 and the style margins
// taken off the sides.
Rect CBkListItem::ChildSpan() const {
    const BkStyle& style = GetStyle();
    return Rect{0, 0, rect_.Width(), rect_.Height()}.Shrunken(style.xMargin, style.yMargin);
}

// With `direct` set, as LayoutRows calls it, origin and size are taken as given. Because children
// are row-local, a row that merely moves keeps their placement, which keeps scrolling cheap; a
// change of size marks them for placement.
void CBkListItem::OnWindowPosChanged(Point origin, Size available, bool direct) {
    if (!direct) {
        CBkWindow::OnWindowPosChanged(origin, available, false);
        needsLayout_ = true;
    } else {
        const Rect next = Rect::FromOriginSize(origin, available);
        if (next.GetSize() != rect_.GetSize())
            needsLayout_ = true;
        rect_ = next;
    }
    // Placement waits until the row is in view, and needsLayout_ stays set until then. LayoutRows
    // must therefore call SetViewVisible before this method.
    if (viewVisible_ && needsLayout_) {
        PlaceChildren();
        needsLayout_ = false;
    }
}

// Invalidated on both sides of the move, so that the old place and the new one are both repainted.
void CBkListItem::OnChildLayoutRequest(CBkWindow& child) {
    child.Invalidate();
    PlaceChild(child);
    child.Invalidate();
}

// `region` is list-local. The context is moved to the row's corner and clipped to the row, and the
// region follows: for a row from 40 to 60 and a region from 50 to 100, the children get 10 to 20.
void CBkListItem::PaintRow(cairo_t* cr, const Rect& region) {
    if (!rect_.Intersects(region))
        return;
    cairo_save(cr);
    cairo_translate(cr, rect_.left, rect_.top);
    const Rect local{0, 0, rect_.Width(), rect_.Height()};
    cairo_rectangle(cr, 0, 0, local.right, local.bottom);
    cairo_clip(cr);
    PaintSelfAt(cr, local);
    PaintChildren(cr, region.Intersected(rect_).Translated(-rect_.left, -rect_.top));
    cairo_restore(cr);
}

// Returns the first child, in child order, that reports a hit; the handle may belong to a view
// nested inside it. Hidden and transparent children are passed over, and a row that only draws its
// children gives none.
CBkWindow* CBkListItem::ChildAt(Point local) const {
    if (OnlyDrawChild())
        return nullptr;
    for (const auto& child : Children()) {
        if ((child->GetState() & view_state::kHidden) || child->IsTransparent())
            continue;
        if (const ViewHandle hit = child->HitTest(local, false))
            return FindView(hit);
    }
    return nullptr;
}

// Reports a child event with both the row and the child identified. Children with id 0 are silent,
// as the receiver could not tell them apart. A null child is accepted, so callers need not check.
void CBkListItem::SendChild(int subCode, const CBkWindow* child) const {
    if (!child || child->GetId() == 0 || !list_)
        return;
    ViewNotification n;
    n.code = notify_code::kList;
    n.rowLevel = true;
    n.subCode = subCode;
    n.listId = list_->GetId();
    n.rowIndex = list_->GetItemIndex(this);
    n.listClass = list_->GetElementName();
    n.id = GetId();
    n.className = GetElementName();
    n.childId = child->GetId();
    n.childClass = child->GetElementName();
    // A check box also reports its state as it is at the time of sending, so the child's own
    // handler has to run before this call for the new state to show.
    if (const auto* check = dynamic_cast<const CBkCheckBox*>(child)) {
        n.checked = (check->GetState() & view_state::kChecked) ? 1 : 0;
        n.uniqueId = check->uniqueId;
    }
    list_->SendRowLevel(n);
}

void CBkListItem::LeaveChild(CBkWindow* child) {
    if (!child)
        return;
    child->ChangeState(0, view_state::kHover);
    child->OnMouseLeave();
    SendChild(list_code::kChildLeave, child);
}

void CBkListItem::OnMouseMove(Point p) {
    const Point local = Local(p);
    // While a child is captured it gets the moves wherever the pointer is, and hover does not
    // change.
    if (CBkWindow* captured = FindView(captured_)) {
        captured->OnMouseMove(local);
        SendChild(list_code::kChildMove, captured);
        return;
    }
    CBkWindow* child = ChildAt(local);
    CBkWindow* old = FindView(hover_);
    if (child) {
        // A disabled child gets neither the move nor the hover state, yet it is still reported and
        // remembered as hovered, so its tip is shown.
        if (!child->IsDisabledDeep())
            child->OnMouseMove(local);
        SendChild(list_code::kChildMove, child);
    }
    if ((child ? child->GetHandle() : 0) == hover_)
        return;
    LeaveChild(old);
    hover_ = 0;
    if (child) {
        if (!child->IsDisabledDeep())
            child->ChangeState(view_state::kHover, 0);
        hover_ = child->GetHandle();
    }
    if (list_ && list_->GetHost())
        list_->GetHost()->OnTooltipText(child ? child->GetTip() : GetTip());
}

void CBkListItem::OnLButtonDown(Point p) {
    CBkWindow* child = ChildAt(Local(p));
    if (!child || child->IsDisabledDeep())
        return;
    captured_ = hover_ = child->GetHandle();
    child->ChangeState(view_state::kPressed, 0);
    child->OnLButtonDown(Local(p));
    SendChild(list_code::kChildDown, child);
}

void CBkListItem::OnLButtonUp(Point p) {
    CBkWindow* captured = FindView(captured_);
    // Cleared before the handlers run, so that whatever they trigger no longer finds a capture.
    captured_ = 0;
    if (!captured)
        return;
    captured->ChangeState(0, view_state::kPressed);
    captured->OnLButtonUp(Local(p));
    CBkWindow* under = ChildAt(Local(p));
    if (under == captured) {
        // A child with a link opens it through openLink in place of sending a click notification.
        if (!captured->GetHref().empty()) {
            if (openLink)
                openLink(captured->GetHref());
        } else {
            SendChild(list_code::kChildClick, captured);
        }
        return;
    }
    // Released outside the pressed child: no click is sent, and the child is treated as left.
    captured->ChangeState(0, view_state::kHover);
    captured->OnMouseLeave();
    SendChild(list_code::kChildLeave, captured);
    if (hover_ == captured->GetHandle())
        hover_ = 0;
}

void CBkListItem::OnLButtonDblClk(Point p) {
    if (CBkWindow* child = ChildAt(Local(p))) {
        child->OnLButtonDblClk(Local(p));
        SendChild(list_code::kChildDblClk, child);
    }
}

void CBkListItem::OnRButtonDown(Point p) {
    CBkWindow* child = ChildAt(Local(p));
    // Remembered even when it is 0, so that a press on empty space cannot pair a later release
    // with an older child.
    rightPressed_ = child ? child->GetHandle() : 0;
    if (child) {
        child->OnRButtonDown(Local(p));
        SendChild(list_code::kChildRDown, child);
    }
}

void CBkListItem::OnRButtonUp(Point p) {
    CBkWindow* pressed = FindView(rightPressed_);
    rightPressed_ = 0;
    // The release counts when it lands on the child that took the press.
    if (pressed && ChildAt(Local(p)) == pressed) {
        pressed->OnRButtonUp(Local(p));
        SendChild(list_code::kChildRUp, pressed);
    }
}

void CBkListItem::OnMouseLeave() {
    SendChild(list_code::kChildLeave, LeaveViews(FindView(hover_), FindView(captured_)));
    hover_ = captured_ = 0;
}

// Drops hover and press without notifications or mouse handlers. The list calls it on its rows
// when a press turns into a drag, so that the later release does not click a child.
void CBkListItem::ReleaseChildStates() {
    if (CBkWindow* hover = FindView(hover_))
        hover->ChangeState(0, view_state::kHover);
    if (CBkWindow* captured = FindView(captured_))
        captured->ChangeState(0, view_state::kPressed);
    hover_ = captured_ = 0;
}

// ---------------------------------------------------------------------------------- list

// The container window of every row and of every view inside the rows: repaint requests come
// here in list-local or row-local coordinates and leave in host coordinates; everything else goes
// to the host unchanged.
class CBkListWnd::MessageSink final : public IViewHost {
public:
    explicit MessageSink(CBkListWnd& list) : list_(list) {}

    void OnViewNotify(const ViewNotification& n) override {
        IViewHost* host = list_.GetHost();
        if (!host)
            return;
        // Repaint requests alone need their coordinates changed.
        if (n.code != notify_code::kRepaint) {
            host->OnViewNotify(n);
            return;
        }
        // Example: a child asks for y 5 to 15 in a row at 40, in a list at 100. The loop gives 45
        // to 55, and the list offset below makes it 145 to 155. For the bar or a row itself the
        // rectangle is list-local already, so the loop ends without a change.
        Rect rect = n.rect;
        // Inside a row the rectangle is row-local: move it by the row and clip it to the row.
        for (CBkWindow* v = FindView(n.handle); v; v = v->GetParent()) {
            CBkWindow* parent = v->GetParent();
            if (parent == &list_)
                break;
            if (parent && parent->GetParent() == &list_) {
                const Rect row = parent->GetRect();
                rect = rect.Translated(row.left, row.top).Intersected(row);
                break;
            }
        }
        const Rect listRect = list_.GetRect();
        rect = rect.Translated(listRect.left, listRect.top).Intersected(listRect);
        // A request that is clipped away completely, such as one from a row scrolled out of the
        // list, ends here and costs the host nothing.
        if (rect.IsEmpty() || !list_.IsVisibleDeep())
            return;
        ViewNotification out = n;
        out.rect = rect;
        host->OnViewNotify(out);
    }

    void OnTooltipText(const std::wstring& text) override {
        if (IViewHost* host = list_.GetHost())
            host->OnTooltipText(text);
    }

private:
    CBkListWnd& list_;
};

// `showscrollbar` is passed on to an existing bar at once; while there is none, the stored value
// is picked up by OnAttributesFinished.
struct ListAttributes {
    static int Set(int& field, std::string_view v) {
        field = ParseDecimalInt(v);
        return 1;
    }
    static constexpr ViewAttribute<CBkListWnd> kTable[] = {
        {"scrollclass",
         [](CBkListWnd& l, std::string_view v, bool) {
             l.scrollClass_ = std::string(v);
             return 1;
         }},
        {"externline",
         [](CBkListWnd& l, std::string_view v, bool) { return Set(l.externLine_, v); }},
        {"showscrollbar",
         [](CBkListWnd& l, std::string_view v, bool) {
             Set(l.showScrollBar_, v);
             if (l.bar_)
                 l.bar_->SetPermanentHide(l.showScrollBar_ == 0);
             return 1;
         }},
        {"scrollbymousewhell",
         [](CBkListWnd& l, std::string_view v, bool) { return Set(l.scrollByWheel_, v); }},
        {"scrollbymousedragmove",
         [](CBkListWnd& l, std::string_view v, bool) { return Set(l.scrollByDrag_, v); }},
        {"wheelmove", [](CBkListWnd& l, std::string_view v, bool) { return Set(l.wheelMove_, v); }},
        {"layout", [](CBkListWnd& l, std::string_view v, bool) { return Set(l.layout_, v); }},
        {"poschild_while_hide",
         [](CBkListWnd& l, std::string_view v, bool) { return Set(l.posChildWhileHide_, v); }},
    };
};

// The sink exists from construction on, since rows and the bar are handed a raw pointer to it.
CBkListWnd::CBkListWnd() : sink_(std::make_unique<MessageSink>(*this)) {}

CBkListWnd::~CBkListWnd() {
    // Rows and the bar go before the sink they report to.
    rows_.clear();
    bar_.reset();
}

int CBkListWnd::SetAttribute(std::string_view name, std::string_view value, bool loading) {
    const int taken = ApplyAttribute(ListAttributes::kTable, *this, name, value, loading);
    return taken != kNotInTable ? taken : CBkDialog::SetAttribute(name, value, loading);
}

void CBkListWnd::SetHostWindow(IViewHost* host) {
    CBkWindow::SetHostWindow(host); // rows and the bar keep reporting to the sink
}

// Creates the bar from scrollClass_, layout_ and showScrollBar_, so these must be set by now. If
// the creator yields no view or one of another class, the list goes on without a bar, and the
// scroll methods check for that.
void CBkListWnd::OnAttributesFinished() {
    IBkControlCreator* creator = GetCreator();
    std::unique_ptr<CBkWindow> view = creator ? creator->CreateView(scrollClass_) : nullptr;
    auto* bar = dynamic_cast<CBkWindowScollBar*>(view.get());
    if (!bar)
        return;
    // Ownership passes from the general pointer to the typed one. It is released after the cast
    // has succeeded; on failure the view is still owned and is destroyed on return.
    view.release();
    bar_.reset(bar);
    bar_->SetParent(GetHandle());
    bar_->SetDpiAware(GetDpiAware());
    bar_->SetHostWindow(sink_.get());
    bar_->SetHorizontal(layout_ == 1);
    bar_->SetPermanentHide(showScrollBar_ == 0);
    // Capturing `this` works because the list owns the bar and destroys it in its own destructor.
    bar_->onScrolled = [this](int delta) { OnBarScrolled(delta); };
}

void CBkListWnd::LoadChildren(const TiXmlElement* first) {
    IBkControlCreator* creator = GetCreator();
    for (const TiXmlElement* e = first; e && creator; e = e->NextSiblingElement()) {
        // Other elements between the rows are skipped without an error.
        if (std::string_view(e->Value()) != "listitem")
            continue;
        std::unique_ptr<CBkWindow> view = creator->CreateView(e->Value());
        auto* row = dynamic_cast<CBkListItem*>(view.get());
        if (!row)
            continue;
        view.release();
        std::unique_ptr<CBkListItem> owned(row);
        // Parent, creator, host, list and DPI come before LoadFromXml, because loading scales the
        // sizes and may create children that depend on them. The row joins rows_ once it is
        // loaded.
        row->SetParent(GetHandle());
        row->SetCreator(creator);
        row->SetHostWindow(sink_.get());
        row->list_ = this;
        row->SetDpiAware(GetDpiAware());
        row->LoadFromXml(*e);
        rows_.push_back(std::move(owned));
    }
}

// Returns the index of the new row, or -1 with the list unchanged when the text does not parse or
// its root element does not create a row.
int CBkListWnd::AppendItem(std::string_view xmlText) {
    TiXmlDocument doc;
    if (!ParseXmlDocument(xmlText, doc) || !doc.RootElement())
        return -1;
    const std::size_t before = rows_.size();
    // Rows from text follow the same rules as rows written in the layout.
    const TiXmlElement* root = doc.RootElement();
    IBkControlCreator* creator = GetCreator();
    std::unique_ptr<CBkWindow> view = creator ? creator->CreateView(root->Value()) : nullptr;
    auto* row = dynamic_cast<CBkListItem*>(view.get());
    if (!row)
        return -1;
    view.release();
    std::unique_ptr<CBkListItem> owned(row);
    row->SetParent(GetHandle());
    row->SetCreator(creator);
    row->SetHostWindow(sink_.get());
    row->list_ = this;
    row->SetDpiAware(GetDpiAware());
    row->LoadFromXml(*root);
    rows_.push_back(std::move(owned));
    // Unlike LoadChildren, this lays the list out at once, so the new row has its place when the
    // call returns.
    Relayout();
    return static_cast<int>(before);
}

CBkListItem* CBkListWnd::GetItem(int index) const {
    if (index < 0 || index >= GetItemCount())
        return nullptr;
    return rows_[index].get();
}

// Compares addresses in a linear search. The index is worked out anew for each notification, so it
// stays right after ReorderItems.
int CBkListWnd::GetItemIndex(const CBkWindow* row) const {
    for (int i = 0; i < GetItemCount(); ++i) {
        if (rows_[i].get() == row)
            return i;
    }
    return -1;
}

// Goes through the rows in order and checks a row before its children. The first match wins, so
// for an id repeated in several rows this gives the one in the earliest row.
CBkWindow* CBkListWnd::FindChildByIdInRows(int id) const {
    for (const auto& row : rows_) {
        if (row->GetId() == id)
            return row.get();
        if (CBkWindow* found = row->FindChildById(id))
            return found;
    }
    return nullptr;
}

void CBkListWnd::OnWindowPosChanged(Point origin, Size available, bool direct) {
    CBkWindow::OnWindowPosChanged(origin, available, direct);
    Relayout();
}

void CBkListWnd::Relayout() {
    const bool horizontal = layout_ == 1;
    const int w = rect_.Width();
    const int h = rect_.Height();
    // Summed in 64 bits and clamped after each row, so that many tall rows cannot overflow. Hidden
    // rows take no room unless posChildWhileHide_ is set; LayoutRows skips by the same test, and
    // the two must agree or the bar's range would not fit the rows.
    std::int64_t total = 0;
    for (const auto& row : rows_) {
        if (!posChildWhileHide_ && (row->GetState() & view_state::kHidden))
            continue;
        const Size size = row->Measure({w, h});
        total = ClampedExtent(total + ClampedExtent(horizontal ? size.width : size.height));
    }
    totalExtent_ = static_cast<int>(total);
    bool barShown = false;
    if (bar_) {
        // The bar lies along the right edge, or the bottom edge for a horizontal list. SetRange
        // decides whether it shows, so barShown is read after it.
        const Size thickness = bar_->Measure({w, h});
        bar_->SetBarRect(horizontal ? Rect{0, h - thickness.height, w, h}
                                    : Rect{w - thickness.width, 0, w, h});
        bar_->SetRange(horizontal ? w : h, totalExtent_);
        barShown = bar_->IsShown();
    }
    content_ = horizontal ? Rect{0, 0, totalExtent_, h} : Rect{0, 0, w, totalExtent_};
    // Rows make room for a visible bar unless externLine_ is set, in which case they run
    // underneath it. In a list 200 wide with a bar of 8, rows are 192 wide.
    if (!externLine_ && barShown && bar_) {
        if (horizontal)
            content_.bottom -= bar_->GetRect().Height();
        else
            content_.right -= bar_->GetRect().Width();
    }
    LayoutRows();
}

// Places rows from the current position without measuring the total again, so it is enough after
// scrolling. A change in row sizes or in the number of rows needs Relayout.
void CBkListWnd::LayoutRows() {
    const bool horizontal = layout_ == 1;
    const int position = ScrollPosition();
    const int w = rect_.Width();
    const int h = rect_.Height();
    firstVisible_ = lastVisible_ = -1;
    // Rows past the end of the content (which stops at kMaxListExtent) pile up at its end.
    std::int64_t unclamped = -std::int64_t{position};
    for (int i = 0; i < GetItemCount(); ++i) {
        CBkListItem& row = *rows_[i];
        if (!posChildWhileHide_ && (row.GetState() & view_state::kHidden))
            continue;
        const Size size = row.Measure({w, h});
        const int extent = ClampedExtent(horizontal ? size.width : size.height);
        const int at = static_cast<int>(std::min(unclamped, kMaxListExtent - position));
        const int limit = horizontal ? w : h;
        // With position 50, rows of 30 and a list 100 high, rows start at -50, -20, 10, 40, 70 and
        // 100. The first ends at -20 and is outside; the one at 100 touches the edge and still
        // counts as inside. That makes firstVisible_ 1 and lastVisible_ 5.
        const bool outside = at + extent < 0 || at > limit;
        row.SetViewVisible(!outside);
        if (!outside) {
            if (firstVisible_ < 0)
                firstVisible_ = i;
            lastVisible_ = i;
        }
        if (horizontal)
            row.OnWindowPosChanged({at, content_.top}, {extent, content_.Height()}, true);
        else
            row.OnWindowPosChanged({content_.left, at}, {content_.Width(), extent}, true);
        // The sum runs on in 64 bits, apart from the clamped `at`, so it does not overflow however
        // many rows follow.
        unclamped += extent;
    }
    Invalidate();
}

// The model already holds the new position, so the delta is not needed.
void CBkListWnd::OnBarScrolled(int) {
    LayoutRows();
}

// A position outside 0..maximum is ignored, not clamped. With `relayout` false the rows stay where
// they are until the next layout.
void CBkListWnd::SetScrollPosition(int position, bool relayout) {
    if (!bar_ || position < 0 || position > bar_->Model().maximum)
        return;
    bar_->SetPosition(position);
    if (relayout)
        LayoutRows();
}

// Asks for the summed extents of the preceding rows as the new position, which puts the row at the
// start of the view as far as the model allows, even if it was already visible.
void CBkListWnd::EnsureVisible(int index) {
    if (!bar_ || index < 0 || index >= GetItemCount())
        return;
    std::int64_t offset = 0;
    for (int i = 0; i < index; ++i) {
        const Size size = rows_[i]->Measure(rect_.GetSize());
        offset = ClampedExtent(offset + ClampedExtent(layout_ == 1 ? size.width : size.height));
    }
    if (bar_->SetPosition(static_cast<int>(offset)) != 0)
        LayoutRows();
}

// The delta is subtracted: a positive value moves the content towards its start, from position 50
// to 30 for a delta of 20.
void CBkListWnd::ScrollBy(int delta) {
    if (!bar_)
        return;
    bar_->SetPosition(ScrollPosition() - delta);
    LayoutRows();
}

// indexes[k] is the old index of the row that ends up at k: {2, 0, 1} brings the third row to the
// front. The check is complete before a row is moved, so a refused call changes nothing. Just the
// owning pointers move, so row addresses and handles stay valid.
bool CBkListWnd::ReorderItems(const std::vector<int>& indexes) {
    if (indexes.size() != rows_.size())
        return false;
    std::vector<bool> seen(rows_.size());
    for (const int i : indexes) {
        // A permutation only: a repeated or missing index would drop or duplicate a row.
        if (i < 0 || i >= GetItemCount() || seen[i])
            return false;
        seen[i] = true;
    }
    std::vector<std::unique_ptr<CBkListItem>> reordered;
    for (const int i : indexes)
        reordered.push_back(std::move(rows_[i]));
    rows_ = std::move(reordered);
    Relayout();
    return true;
}

// The list claims its whole rectangle for itself; ViewAt then finds the row or bar inside it.
ViewHandle CBkListWnd::HitTest(Point point, bool) {
    return rect_.Contains(point) ? GetHandle() : 0;
}

// The bar is tested first because it can lie over the rows. When no row is in view, lastVisible_
// is -1 and the loop does not run. Hidden rows can sit inside the visible range, hence the test
// for them.
CBkWindow* CBkListWnd::ViewAt(Point local) const {
    if (bar_ && bar_->HitTest(local, false))
        return bar_.get();
    for (int i = std::max(firstVisible_, 0); i <= lastVisible_ && i < GetItemCount(); ++i) {
        CBkListItem& row = *rows_[i];
        if ((row.GetState() & view_state::kHidden) || row.IsTransparent())
            continue;
        if (row.GetRect().Contains(local))
            return &row;
    }
    return nullptr;
}

// Takes two codes for one event and picks by whether the view is the bar, so callers need not tell
// the two apart. The bar reports row index -1.
void CBkListWnd::SendListLevel(int rowSub, int barSub, const CBkWindow* view) const {
    if (!view || !GetHost())
        return;
    const bool isBar = view == bar_.get();
    ViewNotification n;
    n.code = notify_code::kList;
    n.subCode = isBar ? barSub : rowSub;
    n.listId = GetId();
    n.rowIndex = isBar ? -1 : GetItemIndex(view);
    n.listClass = GetElementName();
    n.id = view->GetId();
    n.className = view->GetElementName();
    GetHost()->OnViewNotify(n);
}

void CBkListWnd::SendRowLevel(ViewNotification n) const {
    if (GetHost())
        GetHost()->OnViewNotify(n);
}

void CBkListWnd::Leave(CBkWindow* view) {
    if (!view)
        return;
    view->ChangeState(0, view_state::kHover);
    view->OnMouseLeave();
    SendListLevel(list_code::kRowLeave, list_code::kBarLeave, view);
}

void CBkListWnd::OnMouseMove(Point p) {
    const Point local = Local(p);
    if (dragArmed_) {
        // The content follows the pointer, so the difference is last minus current: dragging up
        // from 120 to 100 adds 20 to the position.
        const int moved = layout_ == 1 ? dragLast_.x - local.x : dragLast_.y - local.y;
        dragLast_ = local;
        if (moved != 0 && bar_ && bar_->IsShown()) {
            // The first real movement turns the press into a drag: hover and press are cleared in
            // the list and inside the rows, and from then on moves scroll and reach no view.
            if (!dragMoved_) {
                for (const auto& row : rows_)
                    row->ReleaseChildStates();
                for (CBkWindow* v : {FindView(hover_), FindView(captured_)})
                    if (v)
                        v->ChangeState(0, view_state::kHover | view_state::kPressed);
                dragMoved_ = true;
            }
            if (bar_->SetPosition(ScrollPosition() + moved) != 0)
                LayoutRows();
        }
        if (dragMoved_)
            return;
    }
    // Reached with the button down while no drag has begun. A captured bar gets its moves here,
    // which is how its thumb is dragged.
    if (CBkWindow* captured = FindView(captured_)) {
        captured->OnMouseMove(local);
        return;
    }
    CBkWindow* view = ViewAt(local);
    CBkWindow* old = FindView(hover_);
    if (view && !view->IsDisabledDeep())
        view->OnMouseMove(local);
    // Same view as before: the row has handled its own children above, and the list has nothing to
    // report.
    if (view == old)
        return;
    Leave(old);
    hover_ = 0;
    if (!view)
        return;
    SendListLevel(list_code::kRowHover, list_code::kBarHover, view);
    if (!view->IsDisabledDeep())
        view->ChangeState(view_state::kHover, 0);
    hover_ = view->GetHandle();
    if (GetHost())
        GetHost()->OnTooltipText(view->GetTip());
}

void CBkListWnd::OnLButtonDown(Point p) {
    const Point local = Local(p);
    CBkWindow* view = ViewAt(local);
    if (!view || view->IsDisabledDeep())
        return;
    captured_ = view->GetHandle();
    view->ChangeState(view_state::kPressed, 0);
    view->OnLButtonDown(local);
    SendListLevel(list_code::kRowDown, list_code::kBarDown, view);
    // Only a press on a row arms the drag; the bar handles its own.
    if (view != bar_.get() && scrollByDrag_) {
        dragArmed_ = true;
        dragMoved_ = false;
        dragLast_ = local;
    }
}

void CBkListWnd::OnLButtonUp(Point p) {
    const Point local = Local(p);
    // Read before the flags are cleared, because it decides below whether this release is a click.
    const bool dragged = dragArmed_ && dragMoved_;
    dragArmed_ = dragMoved_ = false;
    CBkWindow* captured = FindView(captured_);
    captured_ = 0;
    if (dragged) {
        // With the drag flags and the capture gone, this acts as an ordinary move and finds the
        // view now under the pointer. No click or button-up is sent after a drag.
        OnMouseMove(p);
        return;
    }
    if (!captured)
        return;
    captured->ChangeState(0, view_state::kPressed);
    captured->OnLButtonUp(local);
    if (ViewAt(local) == captured) {
        SendListLevel(list_code::kRowClick, list_code::kBarClick, captured);
        return;
    }
    // Released elsewhere: the pressed view is left instead of clicked.
    captured->ChangeState(0, view_state::kHover);
    captured->OnMouseLeave();
    SendListLevel(list_code::kRowLeave, list_code::kBarLeave, captured);
    if (hover_ == captured->GetHandle())
        hover_ = 0;
}

void CBkListWnd::OnLButtonDblClk(Point p) {
    if (CBkWindow* view = ViewAt(Local(p))) {
        view->OnLButtonDblClk(Local(p));
        SendListLevel(list_code::kRowDblClk, list_code::kBarDblClk, view);
    }
}

void CBkListWnd::OnRButtonDown(Point p) {
    CBkWindow* view = ViewAt(Local(p));
    rightPressed_ = view ? view->GetHandle() : 0;
    if (view) {
        view->OnRButtonDown(Local(p));
        SendListLevel(list_code::kRowRDown, list_code::kBarRDown, view);
    }
}

void CBkListWnd::OnRButtonUp(Point p) {
    CBkWindow* pressed = FindView(rightPressed_);
    rightPressed_ = 0;
    // As in the rows, the release counts only over the view that took the press.
    if (pressed && ViewAt(Local(p)) == pressed) {
        pressed->OnRButtonUp(Local(p));
        SendListLevel(list_code::kRowRUp, list_code::kBarRUp, pressed);
    }
}

void CBkListWnd::OnMouseLeave() {
    dragArmed_ = dragMoved_ = false;
    // At most one leave notification is sent; when hovered and captured views differ, the captured
    // one is named. With neither, `last` stays null and SendListLevel returns.
    CBkWindow* last = nullptr;
    if (CBkWindow* hover = FindView(hover_)) {
        hover->ChangeState(0, view_state::kHover);
        hover->OnMouseLeave();
        last = hover;
    }
    if (CBkWindow* captured = FindView(captured_)) {
        captured->ChangeState(0, view_state::kPressed);
        last = captured;
    }
    SendListLevel(list_code::kRowLeave, list_code::kBarLeave, last);
    hover_ = captured_ = 0;
}

void CBkListWnd::OnMouseWheel(Point, int delta) {
    if (!scrollByWheel_ || !bar_ || !bar_->IsShown())
        return;
    const ScrollModel& m = bar_->Model();
    // When the position would stay the same, for instance at an end of the range, the rows are not
    // placed again.
    const int next = WheelPosition(m.position, m.maximum, delta, wheelMove_);
    if (next == m.position)
        return;
    bar_->SetPosition(next);
    LayoutRows();
}

// Clips in host coordinates first and then moves the origin to the list's corner, so the
// background, rows and bar are drawn in list-local ones. The order matters: the bar comes last so
// that it stays on top of rows running beneath it.
void CBkListWnd::PaintInRegion(cairo_t* cr, const Rect& region) {
    if (!rect_.Intersects(region) || (GetState() & view_state::kHidden))
        return;
    const Rect area = rect_.Intersected(region);
    cairo_save(cr);
    cairo_rectangle(cr, area.left, area.top, area.Width(), area.Height());
    cairo_clip(cr);
    cairo_translate(cr, rect_.left, rect_.top);
    const Rect local = area.Translated(-rect_.left, -rect_.top);
    PaintSelfAt(cr, {0, 0, rect_.Width(), rect_.Height()});
    for (int i = std::max(firstVisible_, 0); i <= lastVisible_ && i < GetItemCount(); ++i) {
        if (!(rows_[i]->GetState() & view_state::kHidden))
            rows_[i]->PaintRow(cr, local);
    }
    if (bar_ && bar_->IsShown() && bar_->GetRect().Intersects(local))
        bar_->Paint(cr);
    cairo_restore(cr);
}

} // namespace ui
