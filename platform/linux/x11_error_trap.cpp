/*
 * Pushes a GDK error trap and pops it exactly once, in Failed or else in the destructor, which
 * discards the errors. Without an X11 display, display_ stays null and nothing is pushed or
 * popped.
 */
#include "platform/linux/x11_error_trap.h"

#include <gdk/gdkx.h>

namespace platform::gtk {

X11ErrorTrap::X11ErrorTrap() {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        display_ = display;
        gdk_x11_display_error_trap_push(display);
    }
}

X11ErrorTrap::~X11ErrorTrap() {
    if (display_ != nullptr && !popped_) {
        gdk_x11_display_error_trap_pop_ignored(static_cast<GdkDisplay*>(display_));
    }
}

bool X11ErrorTrap::Failed() {
    if (display_ == nullptr || popped_) {
        return false;
    }
    // Keeps the destructor from popping a second time.
    popped_ = true;
    return gdk_x11_display_error_trap_pop(static_cast<GdkDisplay*>(display_)) != 0;
}

} // namespace platform::gtk
