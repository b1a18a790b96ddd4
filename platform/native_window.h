#pragma once
// A native top-level window for the view library: one undecorated window with per-pixel alpha
// that shows a back buffer the caller paints, and turns the user's input into window messages on
// the owner thread's queue.
//
// The window is a message target: Handle() works with PostMessage, SendMessage, SetTimer,
// Invalidate and FindTarget (by the class name given at creation). Everything it receives goes to
// the client (the dialog host) on the thread that created it:
// - WM_CREATE (sent during creation) and WM_DESTROY (sent by Destroy, before the handle dies);
// - WM_SHOWWINDOW, WM_MOVE, WM_SIZE (sent when Show/Hide/SetRect change something);
// - input, posted in arrival order so GetMessage, message filters and modal loops see it:
//   WM_MOUSEMOVE, WM_LBUTTONDOWN/UP/DBLCLK, WM_RBUTTONDOWN/UP, WM_MOUSEWHEEL, WM_MOUSELEAVE,
//   WM_KEYDOWN, WM_KEYUP, WM_CHAR, WM_SETFOCUS, WM_KILLFOCUS, WM_CLOSE. Consecutive mouse moves
//   are merged. A disabled window gets no input. WM_MOUSELEAVE needs no arming: it comes each
//   time the pointer leaves, and while a button is held (the window has the pointer to itself)
//   only after the release. A double click reads DOWN, UP, DBLCLK, UP. There is no
//   WM_SETCURSOR: the cursor set with SetCursor stays until it is set again.
// - WM_PAINT once its dirty region (Invalidate) is not empty, after posted messages and input;
//   the handler takes the region with BeginPaint, paints and calls Present.
// A client that does not handle WM_CLOSE gets the window destroyed, as users expect of a close.
//
// Coordinates are device pixels: client coordinates for mouse messages, screen coordinates for
// window rectangles and monitors. The program scales its layouts itself.
//
// All calls on the thread that created the window. The client must outlive the window.

#include "platform/geometry.h"
#include "platform/message_queue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// ---- how input is packed into wParam and lParam ------------------------------------------------

// Key and button state bits in the wParam of mouse messages.
constexpr WParam MK_LBUTTON = 0x0001;
constexpr WParam MK_RBUTTON = 0x0002;
constexpr WParam MK_SHIFT = 0x0004;
constexpr WParam MK_CONTROL = 0x0008;
constexpr WParam MK_MBUTTON = 0x0010;
// One notch of the wheel; positive away from the user.
constexpr int WHEEL_DELTA = 120;

// Virtual key codes in the wParam of WM_KEYDOWN / WM_KEYUP; letters and digits are their upper-case
// ASCII codes.
constexpr WParam VK_BACK = 0x08;
constexpr WParam VK_TAB = 0x09;
constexpr WParam VK_RETURN = 0x0D;
constexpr WParam VK_SHIFT = 0x10;
constexpr WParam VK_CONTROL = 0x11;
constexpr WParam VK_MENU = 0x12;
constexpr WParam VK_ESCAPE = 0x1B;
constexpr WParam VK_SPACE = 0x20;
constexpr WParam VK_PRIOR = 0x21;
constexpr WParam VK_NEXT = 0x22;
constexpr WParam VK_END = 0x23;
constexpr WParam VK_HOME = 0x24;
constexpr WParam VK_LEFT = 0x25;
constexpr WParam VK_UP = 0x26;
constexpr WParam VK_RIGHT = 0x27;
constexpr WParam VK_DOWN = 0x28;
constexpr WParam VK_DELETE = 0x2E;
constexpr WParam VK_F1 = 0x70; // VK_F1 + n - 1 for Fn, up to F12

// Mouse position: x in the low 16 bits, y in the next 16, each signed (positions left of or
// above the window, seen while the button is held, are negative).
constexpr LParam MakePointLParam(int x, int y) {
    return static_cast<LParam>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16) |
                               static_cast<std::uint16_t>(x));
}
constexpr Point PointFromLParam(LParam lParam) {
    return Point{static_cast<std::int16_t>(lParam & 0xFFFF),
                 static_cast<std::int16_t>((lParam >> 16) & 0xFFFF)};
}
// WM_MOUSEWHEEL: key state bits in the low word, the signed distance in the high word; lParam is
// the position in screen coordinates.
constexpr WParam MakeWheelWParam(WParam keys, int delta) {
    return static_cast<WParam>(
        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(delta)) << 16) | (keys & 0xFFFF));
}
constexpr int WheelDeltaFromWParam(WParam wParam) {
    return static_cast<std::int16_t>((wParam >> 16) & 0xFFFF);
}
// WM_KEYDOWN / WM_KEYUP lParam: repeat count 1, bit 30 set for a held key, bit 31 on release.
constexpr LParam MakeKeyLParam(bool down, bool repeat) {
    return static_cast<LParam>(1u | (repeat || !down ? (1u << 30) : 0u) | (down ? 0u : (1u << 31)));
}

// ---- the window ---------------------------------------------------------------------------------

enum class CursorShape {
    Arrow,
    Hand,
    IBeam,
    Wait,
    SizeAll,
    SizeWE,
    SizeNS,
    SizeNWSE,
    SizeNESW,
    No
};

struct MonitorInfo {
    Rect bounds;          // the whole monitor
    Rect workArea;        // without panels and docks
    int deviceScale = 1;  // device pixels per desktop unit (2 on a doubled desktop)
    double dpi = 96;      // the text resolution the desktop asks for, in device pixels per inch
    bool primary = false; // the desktop's primary monitor (set in DesktopMonitors' answer)
};

struct NativeWindowParams {
    std::wstring className; // found by FindTarget
    std::wstring title;     // for the task bar and window lists
    Rect rect;              // initial screen rectangle (also the size of the back buffer)
    WindowHandle owner = 0; // a window of this layer that this one stays above, or 0
    bool topmost = false;
    bool showInTaskbar = true;
};

class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    // 0 once destroyed.
    virtual WindowHandle Handle() const = 0;
    // Sends WM_DESTROY and removes the window; its handle stops working. Again: nothing.
    virtual void Destroy() = 0;

    virtual void Show(bool activate) = 0;
    virtual void Hide() = 0;
    virtual bool IsVisible() const = 0;

    // Screen rectangle, device pixels.
    virtual void SetRect(const Rect& rect) = 0;
    virtual Rect GetRect() const = 0;

    // A disabled window ignores input (a modal dialog disables its owner).
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool IsEnabled() const = 0;

    // Raises the window and asks for the keyboard focus.
    virtual void BringToFront() = 0;
    virtual void SetTopmost(bool topmost) = 0;
    virtual void Minimize() = 0;
    virtual void Restore() = 0;
    virtual bool IsMinimized() const = 0;

    // Lets the user move the window with the button that is down (call while handling its
    // WM_LBUTTONDOWN); the move ends when the button is released.
    virtual void BeginMoveDrag() = 0;
    virtual void SetCursor(CursorShape cursor) = 0;
    // An empty text removes the tip.
    virtual void SetTooltip(const std::wstring& text) = 0;

    // Shows the caller's back buffer: premultiplied ARGB, 32 bits per pixel in native byte order
    // (cairo's ARGB32), `stride` bytes per row, its alpha the window's per-pixel opacity (fully
    // transparent pixels also let the pointer through to what lies below). Only
    // `dirty` (client coordinates) needs to be new; the rest may be shown from before. A buffer of
    // another size than the window shows from the top left corner.
    virtual void Present(const std::uint32_t* pixels, int width, int height, int stride,
                         const Rect& dirty) = 0;

    // The monitor that shows most of the window.
    virtual MonitorInfo Monitor() const = 0;

protected:
    NativeWindow() = default;
};

enum class WindowBackend {
    Automatic, // the desktop's windows when a display can be opened, headless ones otherwise
    Headless,
};

// Null when the client is null or the window could not be made.
std::unique_ptr<NativeWindow> CreateNativeWindow(IMessageTarget* client,
                                                 const NativeWindowParams& params,
                                                 WindowBackend backend = WindowBackend::Automatic);
// Whether windows made automatically will be real ones (opens the display on first call). Must be
// called first on the process's main thread; the environment variable PELORIN_HEADLESS=1 answers
// false without trying.
bool HasDisplay();

// Every monitor of the desktop, in the desktop's order, the primary one marked. Without a display,
// the one monitor headless windows report.
std::vector<MonitorInfo> DesktopMonitors();

// The program's name, which names its windows' class (what a desktop entry's StartupWMClass
// matches), and its icon as PNG images at the sizes it is drawn; given before the first window.
// Windows carry that icon unless they set their own.
void SetProgramIdentity(const std::string& name, const std::vector<std::string>& iconPngs);

// The desktop's folder chooser, modal to `owner` (0: none). The calling thread's messages keep
// being handled while it is open. The chosen folder, or nothing when the user cancelled (or
// there is no display).
std::optional<std::wstring> ChooseFolder(const std::wstring& title, WindowHandle owner);

} // namespace platform
