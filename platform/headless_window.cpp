/*
 * Stands in for a desktop window by keeping its state in members and turning injected input into
 * posted messages. Creation goes through the factory, which registers the window before handing it
 * out; destruction unregisters it. Presented pixels are copied into a private buffer that can be
 * read back pixel by pixel. Injected input is dropped while the window is disabled or has no
 * handle. The monitor description is shared by all windows and guarded by a lock.
 */
#include "platform/headless_window.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::mutex g_monitorLock;
MonitorInfo g_monitor{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1040}, 1, 96};

} // namespace

std::unique_ptr<HeadlessWindow> CreateHeadlessWindow(IMessageTarget* client,
                                                     const NativeWindowParams& params) {
    if (client == nullptr) {
        return nullptr;
    }
    std::unique_ptr<HeadlessWindow> window(new HeadlessWindow(client));
    window->topmost_ = params.topmost;
    // On failure the unique_ptr destroys the half-made window, whose destructor runs Unregister.
    if (!window->Register(params)) {
        return nullptr;
    }
    return window;
}

HeadlessWindow::~HeadlessWindow() {
    Destroy();
}

void HeadlessWindow::Destroy() {
    Unregister();
}

void HeadlessWindow::Show(bool activate) {
    // Noted first, because BringToFront does nothing while visible_ is false.
    NoteShown(true);
    if (activate) {
        BringToFront();
    }
}

void HeadlessWindow::Hide() {
    // Focus is given up before the window is noted as hidden, and the message is posted only if it
    // had focus.
    if (focused_) {
        focused_ = false;
        PostInputMessage(handle_, WM_KILLFOCUS, 0, 0);
    }
    NoteShown(false);
}

void HeadlessWindow::SetRect(const Rect& rect) {
    NoteRect(rect, true);
}

void HeadlessWindow::SetEnabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled) {
        ForgetButtons();
    }
}

void HeadlessWindow::BringToFront() {
    // A window that already has focus gets no second WM_SETFOCUS.
    if (!visible_ || focused_) {
        return;
    }
    focused_ = true;
    PostInputMessage(handle_, WM_SETFOCUS, 0, 0);
}

void HeadlessWindow::BeginMoveDrag() {
    // Only with a button held, as on the desktop.
    if ((ButtonBits() & MK_LBUTTON) != 0) {
        ++moveDrags_;
    }
}

void HeadlessWindow::Present(const std::uint32_t* pixels, int width, int height, int stride,
                             const Rect& dirty) {
    // The stride is in bytes and may exceed width * 4 when rows are padded.
    if (pixels == nullptr || width <= 0 || height <= 0 || stride < width * 4) {
        return;
    }
    // A new size clears the whole copy to 0, so pixels outside the dirty area read as 0 until a
    // later present covers them.
    if (width != bufferWidth_ || height != bufferHeight_) {
        bufferWidth_ = width;
        bufferHeight_ = height;
        buffer_.assign(static_cast<std::size_t>(width) * height, 0);
    }
    // Clipping keeps the row copies inside both buffers. A dirty area wholly outside copies
    // nothing, yet is still counted and recorded as an empty rectangle.
    const Rect area = dirty.Intersected(Rect{0, 0, width, height});
    const auto* bytes = reinterpret_cast<const unsigned char*>(pixels);
    for (int y = area.top; y < area.bottom; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(bytes + std::size_t(y) * stride);
        std::memcpy(&buffer_[std::size_t(y) * width + area.left], row + area.left,
                    std::size_t(area.Width()) * 4);
    }
    ++presents_;
    presented_.push_back(area);
}

MonitorInfo HeadlessWindow::Monitor() const {
    return SharedMonitor();
}

MonitorInfo HeadlessWindow::SharedMonitor() {
    std::lock_guard guard(g_monitorLock);
    return g_monitor;
}

void HeadlessWindow::SetMonitor(const MonitorInfo& monitor) {
    std::lock_guard guard(g_monitorLock);
    g_monitor = monitor;
}

void HeadlessWindow::InjectMouseMove(Point p, WParam modifiers) {
    if (enabled_ && handle_ != 0) {
        PostMouseMove(p, modifiers);
    }
}

void HeadlessWindow::InjectButton(std::uint32_t message, Point p, WParam modifiers) {
    if (enabled_ && handle_ != 0) {
        PostButton(message, p, modifiers);
    }
}

void HeadlessWindow::InjectClick(Point p) {
    InjectButton(WM_LBUTTONDOWN, p);
    InjectButton(WM_LBUTTONUP, p);
}

void HeadlessWindow::InjectWheel(int delta, Point p, WParam modifiers) {
    if (enabled_ && handle_ != 0) {
        // The wheel position is shifted by the window's origin, unlike the other mouse input: with
        // the window at (100, 50), the point (10, 20) is posted as (110, 70).
        PostWheel(delta, Point{rect_.left + p.x, rect_.top + p.y}, modifiers);
    }
}

void HeadlessWindow::InjectMouseLeave() {
    if (enabled_ && handle_ != 0) {
        PostMouseLeave();
    }
}

void HeadlessWindow::InjectKey(WParam virtualKey, bool down) {
    if (!enabled_ || handle_ == 0) {
        return;
    }
    auto it = std::find(keysDown_.begin(), keysDown_.end(), virtualKey);
    // A second press without a release between them counts as auto-repeat, so the key is looked up
    // before the list changes.
    const bool repeat = down && it != keysDown_.end();
    if (down && it == keysDown_.end()) {
        keysDown_.push_back(virtualKey);
    } else if (!down && it != keysDown_.end()) {
        keysDown_.erase(it);
    }
    PostKey(virtualKey, down, repeat);
}

void HeadlessWindow::InjectChar(char32_t ch) {
    if (enabled_ && handle_ != 0) {
        PostChar(ch);
    }
}

void HeadlessWindow::InjectClose() {
    if (enabled_ && handle_ != 0) {
        PostInputMessage(handle_, WM_CLOSE, 0, 0);
    }
}

std::uint32_t HeadlessWindow::PixelAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= bufferWidth_ || y >= bufferHeight_) {
        return 0;
    }
    return buffer_[std::size_t(y) * bufferWidth_ + x];
}

} // namespace platform
