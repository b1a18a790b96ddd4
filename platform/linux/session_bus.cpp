/*
 * Finds the user's session bus, opens a private connection to it within a time limit, and asks the
 * bus whether a name is taken. The address is worked out from the environment, and without one a
 * connect attempt ends before any GLib object is made. Connecting blocks the calling thread while
 * a second, short-lived thread watches the clock and cancels the attempt when time runs out.
 * Failures come back as null or false, without GLib's error details.
 */
#include "platform/linux/session_bus.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform::dbus {
namespace {

// Cancels a GCancellable once the time is up unless it was disarmed first. The connection calls
// that take a cancellable but no time limit (the socket connect and the authentication) are cut
// short with it.
class DeadlineCanceller {
public:
    DeadlineCanceller(GCancellable* cancellable, int timeoutMs)
        : watcher_([this, cancellable, timeoutMs] {
              std::unique_lock lock(mutex_);
              // The result is the predicate's value, so only a timeout that was not disarmed
              // cancels; a spurious wake-up just resumes the wait. If the destructor got the mutex
              // first, the wait returns at once.
              if (!wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return disarmed_; })) {
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    // Setting the flag under the mutex keeps the watcher from missing it between its check and its
    // sleep. After the join no cancel can still be running, so the caller may then release the
    // cancellable.
    ~DeadlineCanceller() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }
    DeadlineCanceller(const DeadlineCanceller&) = delete;
    DeadlineCanceller& operator=(const DeadlineCanceller&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    std::thread watcher_; // last: it uses the members above
};

} // namespace

std::string SessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime == '/') {
        std::string socket = std::string(runtime) + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            // Commas and semicolons separate parts of a D-Bus address, so one in the folder name
            // has to be percent-encoded or the path would end there.
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

GDBusConnection* ConnectSessionBus(int timeoutMs) {
    const std::string address = SessionBusAddress();
    if (address.empty()) {
        return nullptr;
    }
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    {
        DeadlineCanceller deadline(cancellable, timeoutMs);
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, nullptr);
    }
    g_object_unref(cancellable);
    if (connection != nullptr) {
        // The program, not the bus, decides when it ends.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    return connection;
}

bool NameHasOwner(GDBusConnection* connection, const char* name, int timeoutMs) {
    if (connection == nullptr) {
        return false;
    }
    // Asking for the type (b) turns a reply of another shape into a null result, so the unpacking
    // below can rely on one boolean.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        timeoutMs, nullptr, nullptr);
    if (reply == nullptr) {
        return false;
    }
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has != FALSE;
}

} // namespace platform::dbus
