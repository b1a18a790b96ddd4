/*
 * Backs the platform's window interface with undecorated GTK toplevels whose whole picture is
 * supplied by the program. Pixels come in through Present, which stores the changed part in a
 * display server surface, and the draw handler later paints that surface. Input goes the other
 * way: signal handlers turn GDK events into Win32-style messages and post them with the help of
 * the base class. GTK counts in window units and the rest of the program in device pixels, so
 * positions and sizes are multiplied or divided by an integer scale where the two meet.
 * EnsureDisplay starts the toolkit once, on the main thread, and CreateWindow refuses to work
 * without it.
 */
#include "platform/linux/gtk_window.h"

#include "platform/linux/x11_pixels.h"

#include "platform/window_base.h"
#include "support/utf.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace platform::gtk {
namespace {

// A monitor in device pixels.
MonitorInfo InfoOf(GdkDisplay* display, GdkMonitor* monitor) {
    MonitorInfo info;
    // At least 1, because the value is used as a factor below.
    const int monitorScale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    // GDK gives position and size in scaled units, while Rect holds left, top, right and bottom.
    // At scale 2 a monitor at x 1920 that is 1920 wide becomes left 3840 and right 7680.
    auto toRect = [&](const GdkRectangle& r) {
        return Rect{r.x * monitorScale, r.y * monitorScale, (r.x + r.width) * monitorScale,
                    (r.y + r.height) * monitorScale};
    };
    info.bounds = toRect(geometry);
    info.workArea = toRect(work);
    info.deviceScale = monitorScale;
    const double resolution = gdk_screen_get_resolution(gdk_display_get_default_screen(display));
    // GDK reports -1 when no resolution has been set, so 96 stands in. At scale 2 that gives 192.
    info.dpi = (resolution > 0 ? resolution : 96.0) * monitorScale;
    info.primary = gdk_monitor_is_primary(monitor) != FALSE;
    return info;
}

// Left and right buttons are left out on purpose of this mapping: the handlers ask ButtonBits for
// those two. Only Shift, Control and the middle button are taken from the event.
WParam ModifierBits(guint state) {
    WParam bits = 0;
    if ((state & GDK_SHIFT_MASK) != 0) {
        bits |= MK_SHIFT;
    }
    if ((state & GDK_CONTROL_MASK) != 0) {
        bits |= MK_CONTROL;
    }
    if ((state & GDK_BUTTON2_MASK) != 0) {
        bits |= MK_MBUTTON;
    }
    return bits;
}

// Used by OnCrossing to tell that a button is down; it includes the middle one, for which the
// press handler posts nothing.
constexpr guint kButtonMasks = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;

// Maps a GDK key value to a Win32 virtual key, or to 0 when there is none. OnKey posts no key
// message for 0 but may still post the character.
WParam VirtualKey(guint keyval) {
    // Virtual keys know no letter case, so 'c' and 'C' both end as 'C': 'A' + 2.
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) {
        return 'A' + (keyval - GDK_KEY_a);
    }
    // For capitals and the digits of the main row the GDK value, the ASCII code and the virtual
    // key are the same number.
    if ((keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) ||
        (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9)) {
        return keyval;
    }
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) {
        return VK_F1 + (keyval - GDK_KEY_F1);
    }
    struct Pair {
        guint keyval;
        WParam vk;
    };
    // Left and right variants of a modifier share one virtual key. Shift+Tab arrives from X11 as
    // ISO_Left_Tab, so it needs its own row to count as Tab.
    static constexpr Pair kKeys[] = {
        {GDK_KEY_BackSpace, VK_BACK},
        {GDK_KEY_Tab, VK_TAB},
        {GDK_KEY_ISO_Left_Tab, VK_TAB},
        {GDK_KEY_Return, VK_RETURN},
        {GDK_KEY_KP_Enter, VK_RETURN},
        {GDK_KEY_Shift_L, VK_SHIFT},
        {GDK_KEY_Shift_R, VK_SHIFT},
        {GDK_KEY_Control_L, VK_CONTROL},
        {GDK_KEY_Control_R, VK_CONTROL},
        {GDK_KEY_Alt_L, VK_MENU},
        {GDK_KEY_Alt_R, VK_MENU},
        {GDK_KEY_Escape, VK_ESCAPE},
        {GDK_KEY_space, VK_SPACE},
        {GDK_KEY_Page_Up, VK_PRIOR},
        {GDK_KEY_Page_Down, VK_NEXT},
        {GDK_KEY_End, VK_END},
        {GDK_KEY_Home, VK_HOME},
        {GDK_KEY_Left, VK_LEFT},
        {GDK_KEY_Up, VK_UP},
        {GDK_KEY_Right, VK_RIGHT},
        {GDK_KEY_Down, VK_DOWN},
        {GDK_KEY_Delete, VK_DELETE},
    };
    for (const auto& pair : kKeys) {
        if (pair.keyval == keyval) {
            return pair.vk;
        }
    }
    return 0;
}

// The names are the CSS cursor names that gdk_cursor_new_from_name looks up in the cursor theme.
const char* CursorName(CursorShape cursor) {
    switch (cursor) {
    case CursorShape::Arrow:
        return "default";
    case CursorShape::Hand:
        return "pointer";
    case CursorShape::IBeam:
        return "text";
    case CursorShape::Wait:
        return "wait";
    case CursorShape::SizeAll:
        return "move";
    case CursorShape::SizeWE:
        return "ew-resize";
    case CursorShape::SizeNS:
        return "ns-resize";
    case CursorShape::SizeNWSE:
        return "nwse-resize";
    case CursorShape::SizeNESW:
        return "nesw-resize";
    case CursorShape::No:
        return "not-allowed";
    }
    // Reached only by a value outside the cases above.
    return "default";
}

// Where the surface is not fully transparent, in surface pixels. (GDK's own version draws the
// line at half opacity; a faint shadow must still catch the pointer.)
cairo_region_t* OpaqueRegion(cairo_surface_t* surface) {
    // Cairo may hold back drawing; the flush makes the memory current before it is read directly.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    double scaleX = 1;
    double scaleY = 1;
    cairo_surface_get_device_scale(surface, &scaleX, &scaleY);
    // One factor serves both axes, since Present sets the same device scale for x and y.
    const int scale = std::max(1, static_cast<int>(scaleX));
    cairo_region_t* region = cairo_region_create();
    for (int y = 0; y < height; ++y) {
        // The stride counts bytes, so the row is found before the cast. In ARGB32 the alpha is the
        // top byte of each 32-bit word.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        // No increment here: the body moves x on, either by one clear pixel or past a whole run,
        // so each run costs one rectangle instead of one per pixel.
        for (int x = 0; x < width;) {
            if ((row[x] >> 24) == 0) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < width && (row[x] >> 24) != 0) {
                ++x;
            }
            // In window units: a device pixel that shows anything makes its unit count.
            const cairo_rectangle_int_t run{start / scale, y / scale,
                                            (x + scale - 1) / scale - start / scale, 1};
            // At scale 2, a run over pixels 3 and 4 has start 3 and ends with x at 5: it begins at
            // unit 1 and is 6 / 2 - 1 = 2 units wide. Pixel rows that fall in the same unit row
            // are merged by the union.
            cairo_region_union_rectangle(region, &run);
        }
    }
    // The caller owns the region and must destroy it.
    return region;
}

class GtkNativeWindow;

// Windows of this back end by handle; GTK lives on the main thread only, so no lock.
std::map<WindowHandle, GtkNativeWindow*>& Windows() {
    // The pointers do not own their windows. Create adds an entry once the window is registered,
    // and Destroy removes it before the widget goes.
    static std::map<WindowHandle, GtkNativeWindow*> windows;
    return windows;
}

// One toplevel with the picture and input state that belong to it. widget_ is null before Create
// and after Destroy, so the public operations that touch GTK test it first. The object's address
// is handed to GTK as signal data, so it must not move, and its handlers must be disconnected
// before it dies.
class GtkNativeWindow final : public WindowBase {
public:
    explicit GtkNativeWindow(IMessageTarget* client) : WindowBase(client) {}
    // Destroy may have run already; it then stops as soon as Unregister returns false.
    ~GtkNativeWindow() override { Destroy(); }

    bool Create(const NativeWindowParams& params);
    GtkWindow* Gtk() const { return GTK_WINDOW(widget_); }

    void Destroy() override;
    void Show(bool activate) override;
    void Hide() override;
    void SetRect(const Rect& rect) override;
    void SetEnabled(bool enabled) override;
    void BringToFront() override;
    void SetTopmost(bool topmost) override;
    void Minimize() override;
    void Restore() override;
    void BeginMoveDrag() override;
    void SetCursor(CursorShape cursor) override;
    void SetTooltip(const std::wstring& text) override;
    void Present(const std::uint32_t* pixels, int width, int height, int stride,
                 const Rect& dirty) override;
    MonitorInfo Monitor() const override;

private:
    // Needs a live widget_. The value can change when the window moves to another monitor, so it
    // is asked for each time and not stored.
    int Scale() const { return std::max(1, gtk_widget_get_scale_factor(widget_)); }
    // Floor, not a cast: half a unit left of the window, -0.5 at scale 1 becomes -1 and counts as
    // outside, where truncation would give 0 and count as inside.
    Point ToDevice(double x, double y) const {
        const int scale = Scale();
        return Point{static_cast<int>(std::floor(x * scale)),
                     static_cast<int>(std::floor(y * scale))};
    }
    // Takes device pixels relative to the window; the right and bottom edges are already outside.
    bool InsideClient(Point p) const {
        return p.x >= 0 && p.y >= 0 && p.x < rect_.Width() && p.y < rect_.Height();
    }
    void ApplyCursor();

    // GTK calls plain functions, so the window arrives as the last argument. Returning TRUE ends
    // the handling of an event here; the focus, configure and window-state handlers return FALSE
    // so that GTK's own handling still runs.
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
    static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer self);
    static gboolean OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer self);
    static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean OnFocus(GtkWidget*, GdkEventFocus* event, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void OnRealize(GtkWidget*, gpointer self);

    GtkWidget* widget_ = nullptr;
    cairo_surface_t* surface_ = nullptr; // what the window shows, held by the display server
    int surfaceWidth_ = 0;               // its size in device pixels, and the scale it was made at
    int surfaceHeight_ = 0;
    int surfaceScale_ = 1;
    std::vector<bool> clear_; // per device pixel: fully transparent (lets the pointer through)
    CursorShape cursor_ = CursorShape::Arrow;
    // True while the client is still owed a leave message. Whoever posts that message clears the
    // flag first, so one visit of the pointer does not end twice.
    bool pointerInside_ = false;
    // The press a move drag starts from.
    guint pressButton_ = 0;
    guint32 pressTime_ = 0;
    // Root position in GTK's units, not device pixels, because it goes back to GTK unchanged.
    double pressRootX_ = 0;
    double pressRootY_ = 0;
    // Our own double-click detection, so a double click reads DOWN, UP, DBLCLK, UP.
    guint32 lastClickTime_ = 0;
    // Left and right presses share this record, so a left press followed by a right one is no
    // double click.
    guint lastClickButton_ = 0;
    Point lastClickPoint_;
    // Whether the last press may be the first half of a double click; false right after one was
    // reported.
    bool lastClickCounts_ = false;
    // Part of a wheel unit not yet sent; its size stays below 1.
    double scrollRemainder_ = 0;
    // Key values now held. GDK's key event does not say whether it is a repeat, so OnKey finds out
    // from this list.
    std::vector<guint> keysDown_;
};

// Builds the widget, connects the signals and only then registers the window. It does not show it;
// that is left to Show.
bool GtkNativeWindow::Create(const NativeWindowParams& params) {
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK keeps its own reference to a toplevel; this one is ours. It keeps the pointer valid
    // through gtk_widget_destroy, and each path that destroys the widget must give it back.
    g_object_ref_sink(widget_);
    GtkWindow* window = Gtk();
    gtk_window_set_decorated(window, FALSE);
    gtk_widget_set_app_paintable(widget_, TRUE);
    // The visual has to be chosen before the widget is realized. One with alpha is what lets
    // transparent pixels show the desktop; if the screen offers none, the default visual stays.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget_))) {
        gtk_widget_set_visual(widget_, visual);
    }
    gtk_window_set_title(window, cf::WideToUtf8(params.title).c_str());
    gtk_window_set_keep_above(window, params.topmost);
    gtk_window_set_skip_taskbar_hint(window, !params.showInTaskbar);
    // Only windows of this back end are found here; another handle leaves the window without a
    // parent.
    if (GtkWindow* owner = WindowForHandle(params.owner)) {
        gtk_window_set_transient_for(window, owner);
    }
    const int scale = Scale();
    // The division drops the remainder: 301 pixels at scale 2 ask for 150 units. One pixel would
    // give 0 units, hence the lower limit of 1.
    gtk_window_set_default_size(window, std::max(1, params.rect.Width() / scale),
                                std::max(1, params.rect.Height() / scale));
    gtk_window_move(window, params.rect.left / scale, params.rect.top / scale);
    // Smooth scrolling must be asked for by its own mask; OnScroll handles both those events and
    // the plain wheel steps.
    gtk_widget_add_events(widget_,
                          GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                              GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                              GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK |
                              GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(widget_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(widget_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(widget_, "button-press-event", G_CALLBACK(OnButtonPress), this);
    g_signal_connect(widget_, "button-release-event", G_CALLBACK(OnButtonRelease), this);
    g_signal_connect(widget_, "scroll-event", G_CALLBACK(OnScroll), this);
    g_signal_connect(widget_, "enter-notify-event", G_CALLBACK(OnCrossing), this);
    g_signal_connect(widget_, "leave-notify-event", G_CALLBACK(OnCrossing), this);
    g_signal_connect(widget_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(widget_, "key-release-event", G_CALLBACK(OnKey), this);
    g_signal_connect(widget_, "focus-in-event", G_CALLBACK(OnFocus), this);
    g_signal_connect(widget_, "focus-out-event", G_CALLBACK(OnFocus), this);
    g_signal_connect(widget_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(widget_, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(widget_, "window-state-event", G_CALLBACK(OnWindowState), this);
    g_signal_connect(widget_, "realize", G_CALLBACK(OnRealize), this);

    // The window is not in the map yet, so on failure only the widget has to be undone.
    if (!Register(params)) {
        gtk_widget_destroy(widget_);
        g_object_unref(widget_);
        widget_ = nullptr;
        return false;
    }
    // Entered after Register has succeeded, since handle_ is the key.
    Windows()[handle_] = this;
    return true;
}

// Safe to call repeatedly: the handle is copied before Unregister, whose false result ends a
// second call. After it the object remains, but its GTK operations do nothing.
void GtkNativeWindow::Destroy() {
    const WindowHandle handle = handle_;
    if (!Unregister()) {
        return;
    }
    // Taken out first, so that WindowForHandle cannot return a widget that is being torn down.
    Windows().erase(handle);
    if (widget_ != nullptr) {
        // Destroying a widget can itself emit signals; disconnected first, they no longer reach
        // this object.
        g_signal_handlers_disconnect_by_data(widget_, this);
        gtk_widget_destroy(widget_);
        g_object_unref(widget_);
        widget_ = nullptr;
    }
    if (surface_ != nullptr) {
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
    }
    clear_.clear();
}

void GtkNativeWindow::Show(bool activate) {
    if (widget_ == nullptr) {
        return;
    }
    // Has to be set before the window is mapped, as it is then that the window manager decides
    // about focus.
    gtk_window_set_focus_on_map(Gtk(), activate);
    gtk_widget_show(widget_);
    // BringToFront returns early while visible_ is false, so the base class must learn of the
    // change before it is called.
    NoteShown(true);
    if (activate) {
        BringToFront();
    }
}

void GtkNativeWindow::Hide() {
    if (widget_ == nullptr) {
        return;
    }
    gtk_widget_hide(widget_);
    // Cleared without a leave message; a crossing event that follows the hiding will not post one
    // either.
    pointerInside_ = false;
    NoteShown(false);
}

void GtkNativeWindow::SetRect(const Rect& rect) {
    if (widget_ == nullptr) {
        return;
    }
    const int scale = Scale();
    gtk_window_move(Gtk(), rect.left / scale, rect.top / scale);
    gtk_window_resize(Gtk(), std::max(1, rect.Width() / scale), std::max(1, rect.Height() / scale));
    // The base class gets the rectangle in device pixels as asked for, before the window manager
    // has answered. The second argument is true for changes made by the program; OnConfigure
    // passes false for those reported by the window system.
    NoteRect(rect, true);
}

// Only our flag changes; the GTK widget stays sensitive. The pointer, wheel and key handlers test
// enabled_ and swallow their events, while focus, close, move and state events still get through.
void GtkNativeWindow::SetEnabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled) {
        // Input stops here; a press in progress ends without its release, as the user let go.
        pointerInside_ = false;
        pressButton_ = 0;
        ForgetButtons();
    }
}

void GtkNativeWindow::BringToFront() {
    if (widget_ == nullptr || !visible_) {
        return;
    }
    // A minimized window has to be brought back before raising it can show anything.
    if (minimized_) {
        Restore();
    }
    // Window managers use the time to judge whether a focus request is recent. Outside the
    // handling of an event GTK returns GDK_CURRENT_TIME here.
    gtk_window_present_with_time(Gtk(), gtk_get_current_event_time());
    if (GdkWindow* gdk = gtk_widget_get_window(widget_)) {
        gdk_window_raise(gdk);
        gdk_window_focus(gdk, gtk_get_current_event_time());
    }
}

void GtkNativeWindow::SetTopmost(bool topmost) {
    if (widget_ != nullptr) {
        // A request to the window manager, which is free to ignore it.
        gtk_window_set_keep_above(Gtk(), topmost);
    }
}

void GtkNativeWindow::Minimize() {
    if (widget_ == nullptr) {
        return;
    }
    gtk_window_iconify(Gtk());
    // Noted at once, with true for a change the program made; OnWindowState passes on what the
    // window system reports, with false.
    NoteMinimized(true, true);
}

void GtkNativeWindow::Restore() {
    if (widget_ == nullptr) {
        return;
    }
    gtk_window_deiconify(Gtk());
    NoteMinimized(false, true);
}

// Hands the move over to the window manager, starting from the last left press. pressButton_ is 0
// when no such press is open, and then there is nothing to start from.
void GtkNativeWindow::BeginMoveDrag() {
    if (widget_ == nullptr || pressButton_ == 0) {
        return;
    }
    // The press may have been released already while its message waited in the queue; a drag
    // begun then would follow the pointer until the next click.
    GdkWindow* gdk = gtk_widget_get_window(widget_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget_));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (gdk == nullptr || pointer == nullptr) {
        return;
    }
    GdkModifierType state{};
    // Asks for the pointer's state as it is now, not as it was at the queued event. Only button 1
    // is tested because OnButtonPress records no other.
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &state);
    if ((state & GDK_BUTTON1_MASK) == 0) {
        return;
    }
    // The window manager gets the data of the original press, so the grip stays at the point where
    // the user took hold.
    gtk_window_begin_move_drag(Gtk(), static_cast<gint>(pressButton_),
                               static_cast<gint>(pressRootX_), static_cast<gint>(pressRootY_),
                               pressTime_);
}

// Does nothing until the widget has a GDK window. cursor_ keeps the choice meanwhile, and
// OnRealize calls this again.
void GtkNativeWindow::ApplyCursor() {
    GdkWindow* gdk = widget_ != nullptr ? gtk_widget_get_window(widget_) : nullptr;
    if (gdk == nullptr) {
        return;
    }
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gtk_widget_get_display(widget_), CursorName(cursor_));
    // A theme without the name gives a null cursor, and the window then uses its parent's. GDK
    // holds its own reference, so ours is dropped below.
    gdk_window_set_cursor(gdk, cursor);
    if (cursor != nullptr) {
        g_object_unref(cursor);
    }
}

void GtkNativeWindow::SetCursor(CursorShape cursor) {
    if (cursor_ == cursor) {
        return;
    }
    cursor_ = cursor;
    ApplyCursor();
}

void GtkNativeWindow::SetTooltip(const std::wstring& text) {
    if (widget_ == nullptr) {
        return;
    }
    if (text.empty()) {
        // Null removes the tooltip altogether.
        gtk_widget_set_tooltip_text(widget_, nullptr);
        return;
    }
    gtk_widget_set_tooltip_text(widget_, cf::WideToUtf8(text).c_str());
    // Makes GTK ask again, so a tooltip already on screen changes its text without waiting for the
    // pointer to move.
    gtk_widget_trigger_tooltip_query(widget_);
}

void GtkNativeWindow::Present(const std::uint32_t* pixels, int width, int height, int stride,
                              const Rect& dirty) {
    // The stride counts bytes. It must hold a full row and be a multiple of 4, because rows are
    // read as 32-bit words.
    if (widget_ == nullptr || pixels == nullptr || width <= 0 || height <= 0 ||
        stride < width * 4 || stride % 4 != 0) {
        return;
    }
    // pixels is always the start of the whole frame; dirty only says which part of it changed and
    // may reach beyond the edges.
    const Rect area = dirty.Intersected(Rect{0, 0, width, height});
    if (area.IsEmpty()) {
        return;
    }
    // The shown picture is kept by the display server, in a pixmap like the window's own; we keep
    // only which pixels are clear, so neither a second copy of the buffer nor a staging copy for
    // the upload stays in our memory.
    gtk_widget_realize(widget_);
    // Realizing gives the widget its GDK window even before it is shown, so the first picture can
    // be ready when Show is called.
    GdkWindow* gdk = gtk_widget_get_window(widget_);
    if (gdk == nullptr) {
        return;
    }
    const int scale = Scale();
    bool fresh = false;
    if (surface_ == nullptr || surfaceWidth_ != width || surfaceHeight_ != height ||
        surfaceScale_ != scale) {
        if (surface_ != nullptr) {
            cairo_surface_destroy(surface_);
        }
        // The size is in window units, rounded up: 301 pixels at scale 2 need 151 units. A new
        // surface starts fully transparent, which is why clear_ starts as all true. Only the dirty
        // part is copied below, so after a change of size or scale the caller should pass the
        // whole frame as dirty.
        surface_ = gdk_window_create_similar_surface(gdk, CAIRO_CONTENT_COLOR_ALPHA,
                                                     (width + scale - 1) / scale,
                                                     (height + scale - 1) / scale);
        surfaceWidth_ = width;
        surfaceHeight_ = height;
        surfaceScale_ = scale;
        clear_.assign(std::size_t(width) * height, true);
        fresh = true;
    }
    // Painting reads the pixels only.
    cairo_surface_t* source = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels)), CAIRO_FORMAT_ARGB32,
        width, height, stride);
    // Makes one unit of the source cover scale pixels, so that it lines up with surface_ and
    // OpaqueRegion can read the factor back.
    cairo_surface_set_device_scale(source, scale, scale);
    // A new surface needs its shape set even if no flag flips: a frame that is clear everywhere
    // matches clear_ from the start, and without this the window would keep catching the pointer.
    bool shapeChanged = fresh;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pixels);
    for (int y = area.top; y < area.bottom; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(bytes + std::size_t(y) * stride);
        for (int x = area.left; x < area.right; ++x) {
            const bool clear = (row[x] >> 24) == 0;
            // With vector<bool>, auto yields a reference object, not a copy, so the assignment
            // below writes into clear_. Declared as bool it would change only a local.
            auto pixel = clear_[std::size_t(y) * width + x];
            if (pixel != clear) {
                pixel = clear;
                shapeChanged = true;
            }
        }
    }
    // The dirty part in window units, rounded out to whole units.
    const int left = area.left / scale;
    const int top = area.top / scale;
    // At scale 2, pixels 3 up to but not including 8 give left 1 and a width of 9 / 2 - 1 = 3
    // units, which cover pixels 2 to 7.
    const int unitsWide = (area.right + scale - 1) / scale - left;
    const int unitsHigh = (area.bottom + scale - 1) / scale - top;
    // PutPixels is tried first, with the area in device pixels. When it returns false, cairo
    // copies the same part, clipped to whole units.
    if (!PutPixels(surface_, pixels, width, height, stride, area.left, area.top, area.Width(),
                   area.Height())) {
        cairo_t* cr = cairo_create(surface_);
        cairo_rectangle(cr, left, top, unitsWide, unitsHigh);
        cairo_clip(cr);
        // Replaces the old pixels with their alpha; blending would leave the former picture
        // visible where the new one is transparent.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, source, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    // The region is built from the whole frame, which is costly, so it waits until a pixel changes
    // between clear and not clear. New colours, or alpha going from 10 to 200, leave it as it is.
    if (shapeChanged) {
        // Fully transparent pixels let the pointer through to what is below, so a rounded
        // corner or a shadow's clear edge is not a dead spot on the desktop.
        cairo_region_t* shape = OpaqueRegion(source);
        gtk_widget_input_shape_combine_region(widget_, shape);
        cairo_region_destroy(shape);
    }
    // The source borrows the caller's buffer. Finishing it ends cairo's access before we return,
    // after which the caller may reuse the memory.
    cairo_surface_finish(source);
    cairo_surface_destroy(source);
    // Only asks for a redraw; OnDraw runs later and needs surface_ alone.
    gtk_widget_queue_draw_area(widget_, left, top, unitsWide, unitsHigh);
}

MonitorInfo GtkNativeWindow::Monitor() const {
    MonitorInfo info;
    GdkDisplay* display =
        widget_ != nullptr ? gtk_widget_get_display(widget_) : gdk_display_get_default();
    // Without a display the result is a default MonitorInfo, as it is when no monitor is found
    // below.
    if (display == nullptr) {
        return info;
    }
    GdkMonitor* monitor = nullptr;
    GdkWindow* gdk = widget_ != nullptr ? gtk_widget_get_window(widget_) : nullptr;
    const int scale = widget_ != nullptr ? Scale() : 1;
    if (gdk != nullptr) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
        // Not realized yet, so the centre of the stored rectangle decides, turned into units: left
        // 2000 and width 800 at scale 2 ask for x 1200.
        monitor =
            gdk_display_get_monitor_at_point(display, (rect_.left + rect_.Width() / 2) / scale,
                                             (rect_.top + rect_.Height() / 2) / scale);
    }
    if (monitor == nullptr) {
        // Covers a position that lies on no monitor. There may be no primary one either, so the
        // result is tested again.
        monitor = gdk_display_get_primary_monitor(display);
    }
    if (monitor == nullptr) {
        return info;
    }
    return InfoOf(display, monitor);
}

gboolean GtkNativeWindow::OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // The back buffer's alpha is the window's: replace, never blend over what was there.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Before the first Present there is no surface, and the window is painted fully transparent.
    if (self->surface_ != nullptr) {
        cairo_set_source_surface(cr, self->surface_, 0, 0);
    } else {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_paint(cr);
    return TRUE;
}

gboolean GtkNativeWindow::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->enabled_) {
        return TRUE;
    }
    const Point p = self->ToDevice(event->x, event->y);
    // While a button is held, motion outside the window arrives too. It is posted all the same but
    // does not count as being inside.
    if (self->InsideClient(p)) {
        self->pointerInside_ = true;
    }
    self->PostMouseMove(p, ModifierBits(event->state));
    return TRUE;
}

gboolean GtkNativeWindow::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // GDK's own double and triple presses come on top of the plain ones; we count ourselves.
    if (!self->enabled_ || event->type != GDK_BUTTON_PRESS ||
        (event->button != 1 && event->button != 3)) {
        return TRUE;
    }
    const Point p = self->ToDevice(event->x, event->y);
    self->pointerInside_ = true;
    // Only the left button can start a move drag.
    if (event->button == 1) {
        self->pressButton_ = event->button;
        self->pressTime_ = event->time;
        self->pressRootX_ = event->x_root;
        self->pressRootY_ = event->y_root;
    }
    // These values apply if the settings give no others.
    gint doubleTime = 400;
    gint doubleDistance = 5;
    g_object_get(gtk_widget_get_settings(self->widget_), "gtk-double-click-time", &doubleTime,
                 "gtk-double-click-distance", &doubleDistance, nullptr);
    // Event times are 32-bit milliseconds that wrap around. The unsigned difference stays right
    // across the wrap: from 0xFFFFFFF0 to 0x10 it is 32.
    const bool isDouble = self->lastClickCounts_ && self->lastClickButton_ == event->button &&
                          event->time - self->lastClickTime_ <= static_cast<guint32>(doubleTime) &&
                          std::abs(p.x - self->lastClickPoint_.x) <= doubleDistance &&
                          std::abs(p.y - self->lastClickPoint_.y) <= doubleDistance;
    // The press after a double click starts counting anew.
    self->lastClickCounts_ = !isDouble;
    // Four quick presses on one spot therefore read DOWN, DBLCLK, DOWN, DBLCLK, with the releases
    // in between.
    self->lastClickButton_ = event->button;
    self->lastClickTime_ = event->time;
    self->lastClickPoint_ = p;
    std::uint32_t message;
    if (event->button == 1) {
        message = isDouble ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
    } else {
        message = isDouble ? WM_RBUTTONDBLCLK : WM_RBUTTONDOWN;
    }
    self->PostButton(message, p, ModifierBits(event->state));
    return TRUE;
}

gboolean GtkNativeWindow::OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (event->button != 1 && event->button != 3) {
        return TRUE;
    }
    const WParam bit = event->button == 1 ? MK_LBUTTON : MK_RBUTTON;
    // A release whose press is not on record is dropped, for example after SetEnabled made the
    // base class forget the buttons.
    if (!self->enabled_ || (self->ButtonBits() & bit) == 0) {
        return TRUE;
    }
    const Point p = self->ToDevice(event->x, event->y);
    // Posted before the test for a leave below, which reads ButtonBits again and must see this
    // button as up.
    self->PostButton(event->button == 1 ? WM_LBUTTONUP : WM_RBUTTONUP, p,
                     ModifierBits(event->state));
    if (event->button == 1) {
        self->pressButton_ = 0;
    }
    // While a button was held the pointer belonged to us; released outside, it leaves now.
    if (self->ButtonBits() == 0 && !self->InsideClient(p) && self->pointerInside_) {
        self->pointerInside_ = false;
        self->PostMouseLeave();
    }
    return TRUE;
}

gboolean GtkNativeWindow::OnScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->enabled_) {
        return TRUE;
    }
    int delta = 0;
    switch (event->direction) {
    case GDK_SCROLL_UP:
        delta = WHEEL_DELTA;
        break;
    case GDK_SCROLL_DOWN:
        delta = -WHEEL_DELTA;
        break;
    case GDK_SCROLL_SMOOTH: {
        // Fine-grained devices: hand on whole units, keep the rest for the next event.
        self->scrollRemainder_ += -event->delta_y * WHEEL_DELTA;
        // The cast cuts toward zero in both directions. With a WHEEL_DELTA of 120, three events
        // with delta_y 0.004 add -0.48 each: the first two send nothing, the third reaches -1.44,
        // sends -1 and keeps -0.44. The sign is turned because GDK counts downward as positive and
        // the wheel message upward.
        delta = static_cast<int>(self->scrollRemainder_);
        self->scrollRemainder_ -= delta;
        break;
    }
    default:
        // Plain horizontal steps are not passed on.
        return TRUE;
    }
    if (delta != 0) {
        const int scale = self->Scale();
        // Wheel messages carry a screen position, unlike the other mouse messages, so the root
        // coordinates are used.
        self->PostWheel(
            delta,
            Point{static_cast<int>(event->x_root * scale), static_cast<int>(event->y_root * scale)},
            ModifierBits(event->state));
    }
    return TRUE;
}

gboolean GtkNativeWindow::OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // GDK_NOTIFY_INFERIOR means the pointer went to or came from a child window, so it has not
    // left this one.
    if (event->detail == GDK_NOTIFY_INFERIOR || !self->enabled_) {
        return TRUE;
    }
    if (event->type == GDK_ENTER_NOTIFY) {
        self->pointerInside_ = true;
        self->ApplyCursor();
        return TRUE;
    }
    // With a button held the pointer stays ours until the release.
    if ((event->state & kButtonMasks) != 0 || self->ButtonBits() != 0) {
        // OnButtonRelease posts the leave then, if the button goes up outside.
        return TRUE;
    }
    if (self->pointerInside_) {
        self->pointerInside_ = false;
        self->PostMouseLeave();
    }
    return TRUE;
}

gboolean GtkNativeWindow::OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->enabled_) {
        return TRUE;
    }
    const bool down = event->type == GDK_KEY_PRESS;
    auto& held = self->keysDown_;
    auto it = std::find(held.begin(), held.end(), event->keyval);
    // A press of a key value already in the list is a repeat. This must be worked out before the
    // list is changed below.
    const bool repeat = down && it != held.end();
    if (down && it == held.end()) {
        held.push_back(event->keyval);
    } else if (!down && it != held.end()) {
        held.erase(it);
    }
    if (const WParam vk = VirtualKey(event->keyval); vk != 0) {
        self->PostKey(vk, down, repeat);
    }
    // Characters come from presses only, repeats included, and after the key message. With Control
    // held none is posted, so a shortcut such as Ctrl+C does not also type a letter. Keys without
    // a character give 0.
    if (down && (event->state & GDK_CONTROL_MASK) == 0) {
        if (const gunichar ch = gdk_keyval_to_unicode(event->keyval); ch != 0) {
            self->PostChar(static_cast<char32_t>(ch));
        }
    }
    return TRUE;
}

gboolean GtkNativeWindow::OnFocus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (event->in != 0) {
        PostInputMessage(self->handle_, WM_SETFOCUS, 0, 0);
    } else {
        // Keys let go while another window has the focus send no release here. Left in the list,
        // they would make their next press look like a repeat.
        self->keysDown_.clear();
        PostInputMessage(self->handle_, WM_KILLFOCUS, 0, 0);
    }
    return FALSE;
}

gboolean GtkNativeWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // The client decides; without an answer the window is destroyed when WM_CLOSE is handled.
    PostInputMessage(self->handle_, WM_CLOSE, 0, 0);
    // TRUE keeps GTK from destroying the window on its own.
    return TRUE;
}

gboolean GtkNativeWindow::OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    const int scale = self->Scale();
    // The event's position is relative to a window manager's frame, if there is one.
    gint x = event->x;
    gint y = event->y;
    if (GdkWindow* gdk = gtk_widget_get_window(self->widget_)) {
        gdk_window_get_origin(gdk, &x, &y);
    }
    // Right and bottom are scaled as sums: x 100 and width 300 at scale 2 give 200 and 800.
    const Rect rect{x * scale, y * scale, (x + event->width) * scale, (y + event->height) * scale};
    // Configure events also come when nothing moved or changed size, and as an echo of SetRect; an
    // equal rectangle is not reported again.
    if (!(rect == self->rect_)) {
        self->NoteRect(rect, false);
    }
    return FALSE;
}

gboolean GtkNativeWindow::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // Other state changes arrive here as well, so changed_mask decides whether this one concerns
    // minimizing.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        self->NoteMinimized((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0, false);
    }
    return FALSE;
}

void GtkNativeWindow::OnRealize(GtkWidget*, gpointer data) {
    // The first moment at which a cursor chosen earlier can take effect.
    static_cast<GtkNativeWindow*>(data)->ApplyCursor();
}

} // namespace

namespace {

// Each entry of iconPngs holds the encoded bytes of one image, not a path.
struct ProgramIdentity {
    std::string name;
    std::vector<std::string> iconPngs;
};

// Built on first use, so SetIdentity can fill it before the toolkit is started.
ProgramIdentity& Identity() {
    static ProgramIdentity identity;
    return identity;
}

// Set once GTK has started successfully. Until then SetIdentity only stores its values, and
// EnsureDisplay applies the icon.
bool displayOpened = false;

void ApplyDefaultIcon() {
    GList* icons = nullptr;
    for (const std::string& png : Identity().iconPngs) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const bool read =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) != FALSE;
        // The loader must be closed even after a failed write, so this stands on its own and not
        // behind a test of read. Data that ends too early shows up as an error here.
        const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
        // The pixbuf belongs to the loader. The list takes its own reference, so the picture
        // outlives the unref below; an image that cannot be read is skipped.
        GdkPixbuf* pixbuf = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (pixbuf != nullptr)
            icons = g_list_append(icons, g_object_ref(pixbuf));
        g_object_unref(loader);
    }
    if (icons != nullptr)
        gtk_window_set_default_icon_list(icons);
    // Drops the list and our references; GTK keeps its own to the icons it was given.
    g_list_free_full(icons, g_object_unref);
}

} // namespace

// For the name to take effect this must come before the first EnsureDisplay: a later one is
// stored, but g_set_prgname is not called again.
void SetIdentity(const std::string& name, const std::vector<std::string>& iconPngs) {
    Identity() = ProgramIdentity{name, iconPngs};
    // The class comes from the program's name when the toolkit starts; the icon can follow later.
    if (displayOpened)
        ApplyDefaultIcon();
}

// The first call does the work and its answer, a failure included, is kept for the life of the
// process. That first call must therefore come from the main thread.
bool EnsureDisplay() {
    static const bool available = [] {
        const char* headless = std::getenv("PELORIN_HEADLESS");
        if (headless != nullptr && std::strcmp(headless, "1") == 0) {
            return false;
        }
        // GTK belongs to the thread that serves the default main context.
        if (static_cast<ThreadId>(getpid()) != CurrentThreadId()) {
            return false;
        }
        // The program formats numbers and parses files in the C locale; the toolkit would
        // otherwise switch the whole process to the user's.
        gtk_disable_setlocale();
        // We draw into image buffers and never use OpenGL, but the toolkit would still load the
        // GL stack to choose visuals: on software rendering that is some 50 MiB of memory. The
        // variable is read once, here, and not passed on to the programs we start.
        const bool glChosen = std::getenv("GDK_GL") != nullptr;
        // A value already in the environment is respected and also left in place afterwards.
        if (!glChosen)
            setenv("GDK_GL", "disable", 1);
        if (!Identity().name.empty())
            g_set_prgname(Identity().name.c_str());
        // Unlike gtk_init, this returns FALSE when no display can be opened instead of ending the
        // program.
        const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
        if (!glChosen)
            unsetenv("GDK_GL");
        displayOpened = ok;
        if (ok)
            ApplyDefaultIcon();
        return ok;
    }();
    return available;
}

std::unique_ptr<NativeWindow> CreateWindow(IMessageTarget* client,
                                           const NativeWindowParams& params) {
    // The thread is tested again because EnsureDisplay may answer from its stored result,
    // whichever thread asks.
    if (client == nullptr || !EnsureDisplay() ||
        static_cast<ThreadId>(getpid()) != CurrentThreadId()) {
        return nullptr;
    }
    auto window = std::make_unique<GtkNativeWindow>(client);
    if (!window->Create(params)) {
        return nullptr;
    }
    return window;
}

// Gives null for a handle that is unknown or already destroyed. The pointer is borrowed and valid
// only until that window's Destroy.
GtkWindow* WindowForHandle(WindowHandle handle) {
    auto it = Windows().find(handle);
    return it == Windows().end() ? nullptr : it->second->Gtk();
}

std::vector<MonitorInfo> DisplayMonitors() {
    std::vector<MonitorInfo> monitors;
    // Does not start the toolkit: with no display open the list is empty, so EnsureDisplay has to
    // come first.
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return monitors;
    }
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
            monitors.push_back(InfoOf(display, monitor));
        }
    }
    return monitors;
}

} // namespace platform::gtk
