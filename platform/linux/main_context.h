#pragma once
// Back-end-internal: the GLib main context that the calling thread's message queue serves.
// Sources attached to it (sockets, toolkit events) run inside that thread's GetMessage.

#include <glib.h>

namespace platform::glib {

// Creates the calling thread's message queue if needed. No reference is added; the context lives
// as long as the thread's queue. Null while the thread is shutting down.
GMainContext* ThreadMainContext();

} // namespace platform::glib
