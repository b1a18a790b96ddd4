#pragma once
// Back-end-internal: connections to the user's session bus for the desktop services (tray icon,
// notifications).

#include <gio/gio.h>

#include <string>

namespace platform::dbus {

// The session bus address from DBUS_SESSION_BUS_ADDRESS, else the user's bus socket under
// XDG_RUNTIME_DIR when it exists. Empty when there is none: a bus is never started on demand
// (no autolaunch), so looking for one leaves no process behind.
std::string SessionBusAddress();

// A new private connection to the session bus, or null when there is no bus or it did not answer
// within `timeoutMs` (connecting and the bus handshake together). Method calls and signals that
// the caller subscribes to later arrive on the thread-default main context of the subscribing
// thread. The caller owns the reference.
GDBusConnection* ConnectSessionBus(int timeoutMs);

// Whether `name` has an owner on the bus; false when the bus did not answer within `timeoutMs`.
bool NameHasOwner(GDBusConnection* connection, const char* name, int timeoutMs);

} // namespace platform::dbus
