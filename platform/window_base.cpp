/*
 * Keeps the window state that back ends share and turns native changes and input into window
 * messages for the client. Register must succeed first, because the other methods address their
 * messages to handle_. The Note methods store the new state before they notify, so a handler that
 * queries the window sees current values. Delivered messages arrive in HandleMessage, which asks
 * the client first.
 */
#include "platform/window_base.h"

namespace platform {
namespace {

constexpr WParam kSizeRestored = 0;
constexpr WParam kSizeMinimized = 1;

LParam SizeLParam(const Rect& rect) {
    return MakePointLParam(rect.Width(), rect.Height());
}

// A double-click message replaces the second press, so it maps to the same bit as a press. Any
// other message gives 0, which leaves buttons_ unchanged in PostButton.
WParam ButtonBit(std::uint32_t message) {
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
        return MK_LBUTTON;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
        return MK_RBUTTON;
    default:
        return 0;
    }
}

} // namespace

bool WindowBase::Register(const NativeWindowParams& params) {
    handle_ = RegisterTarget(this, params.className);
    if (handle_ == 0) {
        return false;
    }
    // Set before WM_CREATE so the client can already query the rectangle while it handles
    // creation.
    rect_ = params.rect;
    if (SendMessage(handle_, WM_CREATE, 0, 0) == -1) {
        UnregisterTarget(handle_);
        handle_ = 0;
        return false;
    }
    return true;
}

bool WindowBase::Unregister() {
    if (handle_ == 0) {
        return false;
    }
    // Has to come before UnregisterTarget, while the handle still leads to the client.
    SendMessage(handle_, WM_DESTROY, 0, 0);
    UnregisterTarget(handle_);
    handle_ = 0;
    visible_ = false;
    return true;
}

void WindowBase::NoteShown(bool visible) {
    if (visible_ == visible) {
        return;
    }
    visible_ = visible;
    SendMessage(handle_, WM_SHOWWINDOW, visible ? 1 : 0, 0);
}

void WindowBase::NoteRect(const Rect& rect, bool send) {
    // Kept to tell a move from a resize: a 100 by 50 window going from left 0 to left 10 yields
    // only WM_MOVE.
    const Rect old = rect_;
    rect_ = rect;
    // Sent while the caller moves the window, posted when the desktop moved it.
    auto deliver = [&](std::uint32_t message, WParam wParam, LParam lParam) {
        if (send) {
            SendMessage(handle_, message, wParam, lParam);
        } else {
            PostMessage(handle_, message, wParam, lParam);
        }
    };
    if (old.left != rect.left || old.top != rect.top) {
        deliver(WM_MOVE, 0, MakePointLParam(rect.left, rect.top));
    }
    if (old.Width() != rect.Width() || old.Height() != rect.Height()) {
        deliver(WM_SIZE, kSizeRestored, SizeLParam(rect));
    }
}

void WindowBase::NoteMinimized(bool minimized, bool send) {
    if (minimized_ == minimized) {
        return;
    }
    minimized_ = minimized;
    const WParam kind = minimized ? kSizeMinimized : kSizeRestored;
    if (send) {
        SendMessage(handle_, WM_SIZE, kind, SizeLParam(rect_));
    } else {
        PostMessage(handle_, WM_SIZE, kind, SizeLParam(rect_));
    }
}

void WindowBase::PostMouseMove(Point p, WParam modifiers) {
    PostInputMessage(handle_, WM_MOUSEMOVE, buttons_ | modifiers, MakePointLParam(p.x, p.y));
}

void WindowBase::PostButton(std::uint32_t message, Point p, WParam modifiers) {
    const WParam bit = ButtonBit(message);
    // The state is updated before packing, so a press carries its own bit and a release does not.
    // With left held, pressing right gives MK_LBUTTON | MK_RBUTTON, and releasing right leaves
    // MK_LBUTTON.
    if (message == WM_LBUTTONUP || message == WM_RBUTTONUP) {
        buttons_ &= ~bit;
    } else {
        buttons_ |= bit;
    }
    PostInputMessage(handle_, message, buttons_ | modifiers, MakePointLParam(p.x, p.y));
}

void WindowBase::PostWheel(int delta, Point screen, WParam modifiers) {
    // The wheel message carries screen coordinates, unlike the other mouse messages here.
    PostInputMessage(handle_, WM_MOUSEWHEEL, MakeWheelWParam(buttons_ | modifiers, delta),
                     MakePointLParam(screen.x, screen.y));
}

void WindowBase::PostMouseLeave() {
    PostInputMessage(handle_, WM_MOUSELEAVE, 0, 0);
}

void WindowBase::PostKey(WParam virtualKey, bool down, bool repeat) {
    PostInputMessage(handle_, down ? WM_KEYDOWN : WM_KEYUP, virtualKey,
                     MakeKeyLParam(down, repeat));
}

void WindowBase::PostChar(char32_t ch) {
    PostInputMessage(handle_, WM_CHAR, static_cast<WParam>(ch), 1);
}

bool WindowBase::HandleMessage(std::uint32_t message, WParam wParam, LParam lParam,
                               LResult& result) {
    const bool handled = client_->HandleMessage(message, wParam, lParam, result);
    // A client that handles WM_CLOSE itself keeps the window open. No member is touched after
    // Destroy.
    if (!handled && message == WM_CLOSE) {
        Destroy();
        result = 0;
        return true;
    }
    return handled;
}

} // namespace platform
