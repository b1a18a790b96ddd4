/*
 * Runs a window from creation to its end. Messages come in through HandleMessage, which feeds the
 * mouse to the layout tree's input router and passes what it does not consume to
 * ProcessWindowMessage. What the views report returns through OnViewNotify, either as an
 * invalidated rectangle or as a WM_NOTIFY sent to the same window, so handlers run nested inside
 * the message that caused them. Drawing goes into buffer_, which OnSize keeps at the window's size
 * and Paint refreshes and presents. A handler may destroy the window, so window_ can be empty
 * after a call that reaches one.
 */
#include "ui/host/dialog_host.h"

#include "ui/views/bk_window.h"

#include <algorithm>

namespace ui {

namespace {

platform::Rect ToPlatform(const Rect& r) {
    return {r.left, r.top, r.right, r.bottom};
}

Rect FromPlatform(const platform::Rect& r) {
    return {r.left, r.top, r.right, r.bottom};
}

Point PointOf(platform::LParam lParam) {
    const platform::Point p = platform::PointFromLParam(lParam);
    return {p.x, p.y};
}

} // namespace

CBkDialogViewImplEx::CBkDialogViewImplEx(int layoutId) : layoutId_(layoutId) {}

CBkDialogViewImplEx::~CBkDialogViewImplEx() {
    DestroyWindow();
    // The WM_DESTROY handler frees the surface too and clears the pointer, so this frees only what
    // is still there.
    if (buffer_)
        cairo_surface_destroy(buffer_);
}

bool CBkDialogViewImplEx::LoadLayoutXml(std::string_view xml, XmlError* error) {
    const bool loaded = tree_.Load(xml, error);
    // Without a window there is nothing to lay out yet; Create does the first layout through
    // OnSize.
    if (loaded && window_) {
        Relayout();
        fullRedraw_ = true;
        const Size size = tree_.ClientSize();
        InvalidateClient({0, 0, size.width, size.height});
    }
    return loaded;
}

bool CBkDialogViewImplEx::EnsureLayout() {
    // A layout that is already loaded wins over the layout id, which is how a document given to
    // LoadLayoutXml gets used. An id of 0 means there is none to fall back on.
    if (tree_.Layer().loaded)
        return true;
    if (layoutId_ == 0)
        return false;
    return LoadLayout(tree_, layoutId_);
}

platform::WindowHandle CBkDialogViewImplEx::Create(platform::NativeWindow* owner) {
    if (!EnsureLayout())
        return 0;
    // Comes after the layout check, so a missing layout leaves an earlier window as it was;
    // otherwise the new window replaces it.
    DestroyWindow();
    const LayerDescription& layer = tree_.Layer();
    platform::NativeWindowParams params;
    params.className = className_;
    params.title = layer.title;
    // The larger of size and minimum counts: a width of 300 with a minimum of 400 opens at 400.
    // The position is only provisional, and DoModal centres the window before showing it.
    params.rect = {0, 0, std::max(layer.width, layer.minWidth),
                   std::max(layer.height, layer.minHeight)};
    params.owner = owner ? owner->Handle() : 0;
    params.topmost = (layer.exStyle & window_ex_style::kTopmost) != 0;
    params.showInTaskbar = (layer.exStyle & window_ex_style::kToolWindow) == 0;
    window_ = platform::CreateNativeWindow(this, params, backend_);
    if (!window_)
        return 0;
    fullRedraw_ = true;
    // Must be set before OnSize below, which skips the layout without it. The window class sees
    // the init message and OnInitDialogBegin before the views have their places, and
    // OnInitDialogEnd after.
    initialised_ = true;
    platform::LResult ignored = 0;
    HandleMessage(kWmInitDialog, 0, 0, ignored);
    OnInitDialogBegin();
    OnSize();
    OnInitDialogEnd();
    return window_->Handle();
}

void CBkDialogViewImplEx::DestroyWindow() {
    if (window_) {
        window_->Destroy();
        window_.reset();
    }
    initialised_ = false;
    tree_.Input().Reset();
}

void CBkDialogViewImplEx::CenterWindow(platform::NativeWindow* owner) {
    if (!window_)
        return;
    const platform::Rect own = window_->GetRect();
    platform::Rect around = window_->Monitor().workArea;
    if (owner && owner->IsVisible() && !owner->IsMinimized())
        around = owner->GetRect();
    // A window of width 400 in an area from 0 to 1920 starts at 760. One wider than the area gets
    // a start before the area's edge and sticks out equally on both sides.
    const int left = around.left + (around.Width() - own.Width()) / 2;
    const int top = around.top + (around.Height() - own.Height()) / 2;
    window_->SetRect({left, top, left + own.Width(), top + own.Height()});
}

int CBkDialogViewImplEx::DoModal(platform::NativeWindow* owner) {
    // An owner that was already disabled is left alone here and is not enabled at the end either,
    // so nested modal runs do not undo each other's state.
    const bool disableOwner = owner && owner->IsEnabled();
    // Read while the owner surely exists, so that its window can be looked up after the loop
    // without touching the pointer.
    const platform::WindowHandle ownerHandle = owner ? owner->Handle() : 0;
    if (disableOwner)
        owner->SetEnabled(false);
    // Cleared before Create, not after: an init handler may already call EndDialog, and its result
    // and request to end must survive until the loop first asks.
    endModal_ = false;
    modalResult_ = 0;
    if (!Create(owner)) {
        if (disableOwner)
            owner->SetEnabled(true);
        return 0;
    }
    CenterWindow(owner);
    window_->Show(true);
    window_->BringToFront();
    InvalidateClient({0, 0, tree_.ClientSize().width, tree_.ClientSize().height});
    // Ends on EndDialog, or when the window has gone by another way; the result is then still 0
    // unless EndDialog had set one.
    platform::RunModalLoop([this] { return endModal_ || !window_ || !window_->Handle(); });
    if (window_)
        window_->Hide();
    // The loop ran the whole program; the owner is touched only if its window still exists.
    if (disableOwner && platform::IsTarget(ownerHandle)) {
        owner->SetEnabled(true);
        owner->BringToFront();
    }
    DestroyWindow();
    return modalResult_;
}

void CBkDialogViewImplEx::EndDialog(int result) {
    modalResult_ = result;
    endModal_ = true;
    // Wakes the modal loop, which asks whether it is finished before each message.
    if (window_)
        platform::PostMessage(window_->Handle(), platform::WM_NULL, 0, 0);
}

bool CBkDialogViewImplEx::SetViewText(int id, std::wstring text) {
    CBkWindow* view = GetViewById(id);
    if (!view)
        return false;
    // Invalidated before and after the change, since the view may have another rectangle or
    // visibility afterwards and its old place needs painting too.
    RedrawView(*view);
    view->SetInnerText(std::move(text));
    RedrawView(*view);
    return true;
}

bool CBkDialogViewImplEx::SetViewAttribute(int id, std::string_view name, std::string_view value) {
    CBkWindow* view = GetViewById(id);
    if (!view)
        return false;
    RedrawView(*view);
    view->SetAttribute(name, value, false);
    RedrawView(*view);
    return true;
}

bool CBkDialogViewImplEx::ShowView(int id, bool show) {
    CBkWindow* view = GetViewById(id);
    if (!view)
        return false;
    // A view being hidden must repaint its old place, and one being shown its new place.
    const Rect before = view->GetRect();
    view->SetVisible(show);
    // Does not go through RedrawView, which would ignore a view that has just been hidden.
    InvalidateClient(before.United(view->GetRect()));
    return true;
}

void CBkDialogViewImplEx::RedrawView(const CBkWindow& view) {
    if (view.IsVisibleDeep())
        InvalidateClient(view.GetRect());
}

void CBkDialogViewImplEx::InvalidateClient(const Rect& rect) {
    // The window object can outlast its native window, so the handle is tested as well as the
    // pointer.
    if (window_ && window_->Handle() && !rect.IsEmpty())
        platform::Invalidate(window_->Handle(), ToPlatform(rect));
}

void CBkDialogViewImplEx::Relayout() {
    if (!window_)
        return;
    const platform::Rect r = window_->GetRect();
    if (r.IsEmpty())
        return;
    tree_.Relayout({r.Width(), r.Height()});
}

void CBkDialogViewImplEx::OnSize() {
    if (!window_)
        return;
    const platform::Rect r = window_->GetRect();
    // An empty window rectangle keeps the last buffer and layout instead of squeezing the views to
    // nothing.
    if (r.IsEmpty())
        return;
    // The surface is replaced only when the size differs. Creation never yields null but may yield
    // a surface in an error state, which Paint checks for.
    if (!buffer_ || cairo_image_surface_get_width(buffer_) != r.Width() ||
        cairo_image_surface_get_height(buffer_) != r.Height()) {
        if (buffer_)
            cairo_surface_destroy(buffer_);
        buffer_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, r.Width(), r.Height());
    }
    if (initialised_)
        Relayout();
    fullRedraw_ = true;
    InvalidateClient({0, 0, r.Width(), r.Height()});
}

void CBkDialogViewImplEx::Paint() {
    platform::Region region = platform::BeginPaint(window_->Handle());
    if (!buffer_ || cairo_surface_status(buffer_) != CAIRO_STATUS_SUCCESS)
        return;
    const int width = cairo_image_surface_get_width(buffer_);
    const int height = cairo_image_surface_get_height(buffer_);
    const Rect client{0, 0, width, height};
    // After a resize or a new layout the old pixels are no use, so the dirty region is widened to
    // the whole client area.
    if (fullRedraw_) {
        region.Clear();
        region.Add(ToPlatform(client));
    }
    if (region.IsEmpty())
        return;
    cairo_t* cr = cairo_create(buffer_);
    // The rectangles join into one clip. Two dirty corners, (0,0)-(10,10) and (50,50)-(60,60),
    // have the bounds (0,0)-(60,60), but pixels between them are not redrawn and are presented as
    // the buffer already holds them.
    for (const platform::Rect& r : region.Rects())
        cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
    cairo_clip(cr);
    // Clear to transparent black first: the window's per-pixel alpha comes from what is drawn.
    cairo_save(cr);
    // Kept between save and restore so that the views draw with the normal operator again, while
    // the clip stays in force.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    const Rect bounds = FromPlatform(region.Bounds()).Intersected(client);
    tree_.Paint(cr, bounds);
    OnCustomPaint(cr, client);
    cairo_destroy(cr);
    // Cairo must finish pending drawing before the pixels are read directly.
    cairo_surface_flush(buffer_);
    window_->Present(reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(buffer_)),
                     width, height, cairo_image_surface_get_stride(buffer_), ToPlatform(bounds));
    // Reset only once the picture has been presented; leaving early for want of a usable buffer
    // keeps the full redraw pending.
    fullRedraw_ = false;
}

void CBkDialogViewImplEx::SendNotify(BkNotifyRecord record) {
    if (!window_ || !window_->Handle())
        return;
    record.hwndFrom = window_->Handle();
    // The record lives on this call's stack, so a handler may read it through lParam while it runs
    // but must not keep the pointer.
    platform::SendMessage(window_->Handle(), platform::WM_NOTIFY, static_cast<platform::WParam>(-1),
                          reinterpret_cast<platform::LParam>(&record));
}

void CBkDialogViewImplEx::OnViewNotify(const ViewNotification& notification) {
    // Repaint requests end here as an invalidation and do not reach the window class.
    if (notification.code == notify_code::kRepaint) {
        InvalidateClient(notification.rect);
        return;
    }
    BkNotifyRecord record;
    record.code = notification.code;
    record.itemId = notification.id;
    record.itemClass = notification.className;
    record.view = notification;
    SendNotify(std::move(record));
}

void CBkDialogViewImplEx::OnTooltipText(const std::wstring& text) {
    if (window_)
        window_->SetTooltip(text);
}

void CBkDialogViewImplEx::MouseMove(Point p) {
    tree_.Input().MouseMove(p);
    // Moving the mouse can send notifications, and a handler may have destroyed the window by now.
    if (!window_)
        return;
    const CBkWindow* hover = FindView(tree_.Input().HoverView());
    window_->SetCursor(hover && hover->GetCursor() == Cursor::Hand ? platform::CursorShape::Hand
                                                                   : platform::CursorShape::Arrow);
}

bool CBkDialogViewImplEx::IsUserCloseRequest(std::uint32_t message, platform::WParam wParam) const {
    constexpr platform::WParam kScClose = 0xF060;
    // The low four bits of a system command are reserved for the system, so they are masked off:
    // 0xF063 counts as 0xF060.
    const bool close = message == platform::WM_CLOSE ||
                       (message == platform::WM_SYSCOMMAND && (wParam & 0xFFF0) == kScClose);
    return close && window_ && window_->IsEnabled();
}

void CBkDialogViewImplEx::LButtonDown(Point p) {
    // The router sees the press first; the window is dragged only if it answers StartDrag and the
    // layout allows moving.
    const ViewInputRouter::Press press = tree_.Input().LButtonDown(p);
    if (press == ViewInputRouter::Press::StartDrag && window_ && tree_.Layer().movable &&
        !window_->IsMinimized())
        window_->BeginMoveDrag();
}

bool CBkDialogViewImplEx::HandleMessage(std::uint32_t message, platform::WParam wParam,
                                        platform::LParam lParam, platform::LResult& result) {
    // Counts nested calls and counts down on every way out. A click whose notification is being
    // handled makes the depth 2. The guard refers to a member, so the host must live until the
    // outermost call returns.
    struct Handling {
        explicit Handling(int& depth) : depth_(depth) { ++depth_; }
        ~Handling() { --depth_; }
        int& depth_;
    } handling(handling_);
    result = 0;
    bool consumed = true;
    switch (message) {
    case platform::WM_SIZE:
        OnSize();
        break;
    case platform::WM_PAINT:
        if (window_)
            Paint();
        break;
    case platform::WM_MOUSEMOVE:
        MouseMove(PointOf(lParam));
        break;
    case platform::WM_MOUSELEAVE:
        tree_.Input().MouseLeave();
        break;
    case platform::WM_LBUTTONDOWN:
        LButtonDown(PointOf(lParam));
        break;
    case platform::WM_LBUTTONUP:
        tree_.Input().LButtonUp(PointOf(lParam));
        break;
    case platform::WM_LBUTTONDBLCLK:
        tree_.Input().LButtonDblClk(PointOf(lParam));
        break;
    case platform::WM_RBUTTONDOWN:
        tree_.Input().RButtonDown(PointOf(lParam));
        break;
    case platform::WM_RBUTTONUP:
        tree_.Input().RButtonUp(PointOf(lParam));
        break;
    case platform::WM_MOUSEWHEEL: {
        // The wheel's position comes in screen coordinates; the views want client ones.
        const Point screen = PointOf(lParam);
        // With the window at (400, 200), a wheel turn at screen (500, 300) reaches the views as
        // (100, 100).
        const platform::Rect r = window_ ? window_->GetRect() : platform::Rect{};
        tree_.Input().MouseWheel({screen.x - r.left, screen.y - r.top},
                                 platform::WheelDeltaFromWParam(wParam));
        break;
    }
    case platform::WM_COMMAND:
        // OK and Cancel commands become click records with item id 1 or 2, so the window class
        // handles them like a click on a view with that id. Their itemClass stays empty, and other
        // commands pass through unchanged.
        if ((wParam & 0xFFFF) == kIdOk || (wParam & 0xFFFF) == kIdCancel) {
            BkNotifyRecord record;
            record.code = notify_code::kClick;
            record.itemId = static_cast<int>(wParam & 0xFFFF);
            SendNotify(std::move(record));
        } else {
            consumed = false;
        }
        break;
    case platform::WM_NOTIFY: {
        const auto* record = reinterpret_cast<const BkNotifyRecord*>(lParam);
        if (record && record->code == notify_code::kRepaint) {
            InvalidateClient(record->view.rect);
            break;
        }
        consumed = false;
        break;
    }
    case platform::WM_CLOSE:
        // Refused while a modal child has the window disabled, before the window class or the
        // platform's own answer (destroying the window) could act on it.
        consumed = window_ && !window_->IsEnabled();
        break;
    case platform::WM_DESTROY:
        if (buffer_) {
            cairo_surface_destroy(buffer_);
            // Cleared so that neither the destructor nor a later OnSize frees the surface again.
            // The message still goes on to the window class.
            buffer_ = nullptr;
        }
        consumed = false;
        break;
    default:
        consumed = false;
        break;
    }
    if (consumed)
        return true;
    return ProcessWindowMessage(message, wParam, lParam, result);
}

} // namespace ui
