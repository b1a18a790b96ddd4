#pragma once
// Back-end-internal: the GTK native window and the display it needs.

#include "platform/native_window.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::gtk {

// Opens the display once (on the process's main thread); false when there is none.
bool EnsureDisplay();
// The default display's monitors (call after EnsureDisplay answered true).
std::vector<MonitorInfo> DisplayMonitors();
// See SetProgramIdentity.
void SetIdentity(const std::string& name, const std::vector<std::string>& iconPngs);
std::unique_ptr<NativeWindow> CreateWindow(IMessageTarget* client,
                                           const NativeWindowParams& params);
// The GTK window behind a handle made by CreateWindow on this thread, or null.
GtkWindow* WindowForHandle(WindowHandle handle);

} // namespace platform::gtk
