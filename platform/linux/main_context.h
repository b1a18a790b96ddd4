#pragma once
// Back-end-internal: the GLib main context that the calling thread's message queue serves.
// Sources attached to it (sockets, toolkit events) run inside that thread's GetMessage.

#include <glib.h>

#include <functional>

namespace platform::glib {

// Creates the calling thread's message queue if needed. No reference is added; the context lives
// as long as the thread's queue. Null while the thread is shutting down.
GMainContext* ThreadMainContext();

// Called once when a WM_QUIT is posted (or pending) on the calling thread while a loop other than
// ours runs the context, such as a toolkit's modal dialog: the dialog closes so the quit reaches
// our loop. Cleared before it is called. Returns the previous handler.
std::function<void()> SetForeignLoopQuitHandler(std::function<void()> handler);

} // namespace platform::glib
