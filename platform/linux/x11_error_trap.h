#pragma once
// Back-end-internal: X errors to be expected (a window another program owned went away under us)
// are caught here instead of ending the program. Does nothing on other display servers.
// Kept apart because the X headers' macros clash with ordinary names.

namespace platform::gtk {

class X11ErrorTrap {
public:
    X11ErrorTrap();
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Whether an X error came since the trap was set (waits for the X server's answers). Ends
    // the trap; call at most once.
    bool Failed();

private:
    void* display_ = nullptr; // GdkDisplay* when X11
    bool popped_ = false;
};

} // namespace platform::gtk
