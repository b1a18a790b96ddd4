#pragma once
// What every native window back end shares: the message target behind the handle, the messages
// of creation and destruction, show/move/size notifications and the input packing.

#include "platform/native_window.h"

namespace platform {

class WindowBase : public NativeWindow, protected IMessageTarget {
public:
    WindowHandle Handle() const override { return handle_; }
    bool IsVisible() const override { return visible_; }
    Rect GetRect() const override { return rect_; }
    bool IsEnabled() const override { return enabled_; }
    bool IsMinimized() const override { return minimized_; }

protected:
    explicit WindowBase(IMessageTarget* client) : client_(client) {}

    // Registers the handle and sends WM_CREATE; false (and unregistered) when the client answers
    // -1 to it, as a window whose creation its class refuses.
    bool Register(const NativeWindowParams& params);
    // Sends WM_DESTROY and unregisters. False when already done.
    bool Unregister();

    // Bookkeeping that the back ends call once the native side has changed.
    void NoteShown(bool visible);
    void NoteRect(const Rect& rect, bool send);
    void NoteMinimized(bool minimized, bool send);

    // Input, in client coordinates; buttons held are tracked for the key-state bits.
    void PostMouseMove(Point p, WParam modifiers);
    void PostButton(std::uint32_t message, Point p, WParam modifiers);
    void PostWheel(int delta, Point screen, WParam modifiers);
    void PostMouseLeave();
    void PostKey(WParam virtualKey, bool down, bool repeat);
    void PostChar(char32_t ch);
    WParam ButtonBits() const { return buttons_; }
    // A disabled window never sees the release of a button held when it was disabled.
    void ForgetButtons() { buttons_ = 0; }

    bool HandleMessage(std::uint32_t message, WParam wParam, LParam lParam,
                       LResult& result) override;

    IMessageTarget* client_;
    WindowHandle handle_ = 0;
    bool visible_ = false;
    bool enabled_ = true;
    bool minimized_ = false;
    Rect rect_;

private:
    WParam buttons_ = 0;
};

} // namespace platform
