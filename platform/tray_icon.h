#pragma once
// The program's icon in the desktop's notification area, and the tray's popup menu.
//
// Two kinds of tray are served. When a StatusNotifierWatcher owns its name on the session bus
// (KDE, GNOME with the AppIndicator extension, most current panels) the icon is a
// StatusNotifierItem on the bus, with a small exported menu for hosts that draw the menu
// themselves. Otherwise the icon is an XEmbed icon that an embedding tray (a system tray applet)
// swallows. Without either nothing shows, quietly.
//
// Messages posted to TrayIconParams::window (all on the UI thread's queue):
//  callbackMessage, wParam 1, lParam WM_LBUTTONDOWN  -- left click / the host asks to activate
//  callbackMessage, wParam 1, lParam WM_RBUTTONDOWN  -- right click, or the host asks for the
//                                                      context menu; the program answers with
//                                                      TrackPopupMenu
//  WM_COMMAND, wParam = command                      -- an item of a host-drawn menu was chosen
//  TrayCreatedMessage()                              -- the tray changed under the icon: a
//                                                      watcher started (again), a tray that had
//                                                      ended started again, or the panel that
//                                                      showed the item went away (so the icon
//                                                      can move to an XEmbed tray); the program
//                                                      answers with Remove and Add. Sent to the
//                                                      window of the last Add, also when that
//                                                      Add failed.
//
// Popup menus of the program (TrackPopupMenu) are ordinary menus at the pointer; hosts that draw
// the item's menu themselves use TrayIconParams::menu and report the choice as WM_COMMAND.
//
// All calls on the UI thread (the thread whose queue serves the GLib main context).

#include "platform/geometry.h"
#include "platform/message_queue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The icon id that the callback message carries in wParam.
constexpr WParam kTrayIconId = 1;

struct TrayMenuItem {
    int command = 0; // 0 = separator
    std::wstring text;
};

enum class TrayKind { None, StatusNotifierItem, XEmbed };

struct TrayIconParams {
    WindowHandle window = 0;           // receives the messages above
    std::uint32_t callbackMessage = 0; // the program uses 0x52C
    std::wstring tip;                  // tooltip and title
    std::wstring iconPath;             // a PNG file; read when the icon is added
    std::vector<std::uint8_t> iconPng; // or the PNG bytes themselves (used when not empty)
    std::vector<TrayMenuItem> menu;    // for hosts that draw the menu themselves
};

class TrayIcon {
public:
    // One per process, on the UI thread.
    static std::unique_ptr<TrayIcon> Create();
    virtual ~TrayIcon();

    // Shows the icon. False when there is no way to show one (no watcher on the bus and no
    // display), when the window is 0 or the icon cannot be read; nothing is reported then. Adding
    // while added is a no-op that answers true.
    virtual bool Add(const TrayIconParams& params) = 0;
    // Takes the icon away; nothing when not added.
    virtual void Remove() = 0;
    virtual bool IsAdded() const = 0;
    // How the icon is shown now; None when not added.
    virtual TrayKind Kind() const = 0;
    // Where the icon is on the screen, in screen pixels, when the desktop tells (an embedded
    // XEmbed icon); nothing otherwise.
    virtual std::optional<Rect> ScreenArea() const = 0;
};

// The message number posted when a tray (re)appears; the same number for the life of the process
// (it is the registered message "TaskbarCreated").
std::uint32_t TrayCreatedMessage();

// Pops a menu up at the pointer and runs the UI thread's loop (timers, posted messages, thread
// tasks keep working) until it closes. Returns the chosen command, or 0 when the menu was dismissed
// (a click outside, Escape), when there is no display, or when WM_QUIT arrived meanwhile (the quit
// is kept for the loops outside). `owner` (0: none) is the window the menu belongs to. One menu is
// open at a time: a call while one is open returns 0 at once, and the tray icon does not report a
// right click or a panel's menu request meanwhile.
int TrackPopupMenu(const std::vector<TrayMenuItem>& items, WindowHandle owner);

} // namespace platform
