/*
 * Routes mouse input to the first view hit in the visible sections, updating its state bits,
 * calling its handler and notifying the host. The router remembers the hovered, captured and
 * right-pressed views as handles, looked up again on each event, so a view destroyed between
 * events is simply not found. A left press captures a view until release or until the pointer
 * leaves, and moves in between go to that view alone. The sections themselves are held as plain
 * pointers, so they must outlive their use here.
 */
#include "ui/views/view_input.h"

#include <array>

namespace ui {

bool IsClickableKind(std::string_view name) {
    // Matching is exact, including case. The array size must grow with the list; a size larger
    // than the list would leave empty entries that match an empty name.
    static constexpr std::array<std::string_view, 13> kKinds = {
        "button",      "imgbtn", "dlgbtn", "dlgbtnEx2", "tabctrl",  "link",   "skinbtn",
        "imgbtnsized", "check",  "radio",  "slider",    "imgradio", "listwnd"};
    for (std::string_view k : kKinds) {
        if (k == name)
            return true;
    }
    return false;
}

ViewInputRouter::ViewInputRouter(IViewHost& host, std::vector<CBkDialog*> sections)
    : host_(host), sections_(std::move(sections)) {}

// Only the router's memory is cleared: the views keep their state bits and the section list stays.
void ViewInputRouter::Reset() {
    hover_ = captured_ = rightPressed_ = 0;
    buttonDown_ = false;
}

ViewHandle ViewInputRouter::HitAll(Point p) const {
    for (CBkDialog* section : sections_) {
        if (!section || (section->GetState() & view_state::kHidden))
            continue;
        // Passing false lets disabled views be hit too, so they cover what lies in later sections;
        // callers decide what a disabled view may receive.
        if (const ViewHandle hit = section->HitTest(p, false))
            return hit;
    }
    return 0;
}

// A null view is reported with id 0, which MouseLeave relies on when nothing was hovered or
// captured.
void ViewInputRouter::Send(int code, const CBkWindow* view, bool withClass) const {
    ViewNotification n;
    n.code = code;
    n.id = view ? view->GetId() : 0;
    if (withClass && view)
        n.className = view->GetElementName();
    host_.OnViewNotify(n);
}

void ViewInputRouter::SendOwn(const CBkWindow& view, int bit, int subCode) const {
    if (!(view.GetNotifyMask() & bit))
        return;
    ViewNotification n;
    n.code = notify_code::kViewNotify;
    n.id = view.GetId();
    n.className = "wnd";
    n.subCode = subCode;
    host_.OnViewNotify(n);
}

void ViewInputRouter::Leave(CBkWindow* view) {
    if (!view)
        return;
    view->ChangeState(0, view_state::kHover);
    view->OnMouseLeave();
    Send(notify_code::kMouseLeave, view);
    SendOwn(*view, 0x2, 4);
}

void ViewInputRouter::MouseMove(Point p) {
    // During capture the host gets no move notifications and hover_ stays as it is, even when the
    // pointer crosses other views.
    if (CBkWindow* captured = FindView(captured_)) {
        captured->OnMouseMove(p);
        return;
    }
    CBkWindow* view = FindView(HitAll(p));
    CBkWindow* old = FindView(hover_);
    if (!view) {
        if (old && !old->IsDisabledDeep())
            Leave(old);
        hover_ = 0;
        return;
    }
    // A disabled view gets neither the handler call nor the hover bit, but the host still hears of
    // the move and the view still becomes hover_, so its tip is shown.
    if (!view->IsDisabledDeep())
        view->OnMouseMove(p);
    Send(notify_code::kMouseMove, view);
    SendOwn(*view, 0x1, 3);
    // Moves within one view stop here, so leave, hover and tooltip updates happen only on a change
    // of view. The move for the new view is thus reported before the leave of the old one.
    if (view->GetHandle() == hover_)
        return;
    if (old && !old->IsDisabledDeep())
        Leave(old);
    if (!view->IsDisabledDeep())
        view->ChangeState(view_state::kHover, 0);
    hover_ = view->GetHandle();
    host_.OnTooltipText(view->GetTip());
}

ViewInputRouter::Press ViewInputRouter::LButtonDown(Point p) {
    CBkWindow* view = nullptr;
    if (!sections_.empty() && sections_[0] && !(sections_[0]->GetState() & view_state::kHidden)) {
        view = FindView(sections_[0]->HitTest(p, false));
        // This comes before the disabled and button checks below, so a disabled plain header view
        // still starts a drag.
        if (view && !IsClickableKind(view->GetElementName()) && !view->AcceptsHeaderLButton())
            return Press::StartDrag;
    }
    if (!view) {
        for (std::size_t i = 1; i < sections_.size() && !view; ++i) {
            if (sections_[i] && !(sections_[i]->GetState() & view_state::kHidden))
                view = FindView(sections_[i]->HitTest(p, false));
        }
    }
    // A second press before the release is ignored, which keeps the first capture in place.
    if (!view || view->IsDisabledDeep() || buttonDown_)
        return Press::Nothing;
    buttonDown_ = true;
    hover_ = captured_ = view->GetHandle();
    view->ChangeState(view_state::kPressed, 0);
    view->OnLButtonDown(p);
    Send(notify_code::kLButtonDown, view);
    return Press::View;
}

void ViewInputRouter::LButtonUp(Point p) {
    buttonDown_ = false;
    CBkWindow* captured = FindView(captured_);
    // Hit-tested before the handlers run, so that their changes cannot alter whether this release
    // counts as a click.
    const ViewHandle under = HitAll(p);
    if (captured) {
        captured->ChangeState(0, view_state::kPressed);
        captured->OnLButtonUp(p);
        if (under == captured_) {
            // A link takes precedence over the click code: a view with an href sends no kClick
            // even when it has an id. A view with neither an href nor a nonzero id does nothing
            // more.
            if (!captured->GetHref().empty()) {
                if (openLink)
                    openLink(captured->GetHref());
            } else if (captured->GetId() != 0) {
                Send(notify_code::kClick, captured, true);
            }
        } else {
            captured->ChangeState(0, view_state::kHover);
            captured->OnMouseLeave();
            Send(notify_code::kMouseLeave, captured);
            // Forgetting the view here keeps the next move from reporting its leave a second time.
            if (hover_ == captured_)
                hover_ = 0;
        }
    }
    captured_ = 0;
}

void ViewInputRouter::LButtonDblClk(Point p) {
    CBkWindow* view = FindView(HitAll(p));
    if (!view)
        return;
    Send(notify_code::kDoubleClick, view, true);
    view->OnLButtonDblClk(p);
}

void ViewInputRouter::RButtonDown(Point p) {
    CBkWindow* view = FindView(HitAll(p));
    if (!view)
        return;
    rightPressed_ = view->GetHandle();
    view->OnRButtonDown(p);
    Send(notify_code::kRButtonDown, view);
}

void ViewInputRouter::RButtonUp(Point p) {
    CBkWindow* pressed = FindView(rightPressed_);
    // Cleared before the check, so a release elsewhere also ends the press. The right button takes
    // no capture; moves go on updating hover in between.
    rightPressed_ = 0;
    if (!pressed || HitAll(p) != pressed->GetHandle())
        return;
    pressed->OnRButtonUp(p);
    Send(notify_code::kRButtonUp, pressed);
}

void ViewInputRouter::MouseWheel(Point p, int delta) {
    // The wheel goes to the view last hovered or pressed, without a new hit test at p.
    if (CBkWindow* view = FindView(hover_))
        view->OnMouseWheel(p, delta);
}

CBkWindow* LeaveViews(CBkWindow* hover, CBkWindow* captured) {
    CBkWindow* last = nullptr;
    if (hover) {
        hover->ChangeState(0, view_state::kHover);
        hover->OnMouseLeave();
        last = hover;
    }
    if (captured) {
        captured->ChangeState(0, view_state::kPressed);
        last = captured;
    }
    return last;
}

void ViewInputRouter::MouseLeave() {
    buttonDown_ = false;
    Send(notify_code::kMouseLeave, LeaveViews(FindView(hover_), FindView(captured_)));
    // With the capture dropped, a left release arriving later finds no view and causes no click.
    hover_ = captured_ = 0;
}

} // namespace ui
