#pragma once
// A native window with no display behind it, for tests and for rendering without a desktop.
// It takes the same calls and sends the same messages as a real one; input is injected by the
// caller and reaches the owner thread's queue exactly as the desktop's would, and what the window
// would show is readable from its copy of the presented back buffer.

#include "platform/window_base.h"

#include <string>
#include <vector>

namespace platform {

class HeadlessWindow final : public WindowBase {
public:
    ~HeadlessWindow() override;

    void Destroy() override;
    void Show(bool activate) override;
    void Hide() override;
    void SetRect(const Rect& rect) override;
    void SetEnabled(bool enabled) override;
    void BringToFront() override;
    void SetTopmost(bool topmost) override { topmost_ = topmost; }
    void Minimize() override { NoteMinimized(true, true); }
    void Restore() override { NoteMinimized(false, true); }
    void BeginMoveDrag() override;
    void SetCursor(CursorShape cursor) override { cursor_ = cursor; }
    void SetTooltip(const std::wstring& text) override { tooltip_ = text; }
    void Present(const std::uint32_t* pixels, int width, int height, int stride,
                 const Rect& dirty) override;
    MonitorInfo Monitor() const override;

    // Input as the desktop would deliver it (client coordinates). Ignored while disabled.
    void InjectMouseMove(Point p, WParam modifiers = 0);
    // WM_LBUTTONDOWN/UP/DBLCLK or WM_RBUTTONDOWN/UP/DBLCLK.
    void InjectButton(std::uint32_t message, Point p, WParam modifiers = 0);
    void InjectClick(Point p);
    void InjectWheel(int delta, Point p, WParam modifiers = 0);
    void InjectMouseLeave();
    void InjectKey(WParam virtualKey, bool down);
    void InjectChar(char32_t ch);
    void InjectClose();

    // What the window shows: the presented pixels (premultiplied ARGB), 0 outside.
    std::uint32_t PixelAt(int x, int y) const;
    int BufferWidth() const { return bufferWidth_; }
    int BufferHeight() const { return bufferHeight_; }
    int PresentCount() const { return presents_; }
    // The part of the buffer each present copied, oldest first (tests of what a change repaints).
    const std::vector<Rect>& PresentedAreas() const { return presented_; }
    void ForgetPresentedAreas() { presented_.clear(); }
    // Other state a test may want to see.
    CursorShape Cursor() const { return cursor_; }
    const std::wstring& Tooltip() const { return tooltip_; }
    bool IsTopmost() const { return topmost_; }
    int MoveDragsStarted() const { return moveDrags_; }
    bool HasFocus() const { return focused_; }

    // The monitor every headless window reports (a 1920 x 1080 desktop by default).
    static void SetMonitor(const MonitorInfo& monitor);
    static MonitorInfo SharedMonitor();

private:
    friend std::unique_ptr<HeadlessWindow> CreateHeadlessWindow(IMessageTarget*,
                                                                const NativeWindowParams&);
    explicit HeadlessWindow(IMessageTarget* client) : WindowBase(client) {}

    std::vector<std::uint32_t> buffer_;
    int bufferWidth_ = 0;
    int bufferHeight_ = 0;
    int presents_ = 0;
    std::vector<Rect> presented_;
    CursorShape cursor_ = CursorShape::Arrow;
    std::wstring tooltip_;
    bool topmost_ = false;
    bool focused_ = false;
    int moveDrags_ = 0;
    std::vector<WParam> keysDown_;
};

std::unique_ptr<HeadlessWindow> CreateHeadlessWindow(IMessageTarget* client,
                                                     const NativeWindowParams& params);

} // namespace platform
