// Notifications go to the desktop's notification server over the session bus. The connection is
// made on first use and kept; a closed one, or a bus address that changed, makes a new one.

#include "platform/desktop_notification.h"

#include "platform/linux/session_bus.h"
#include "support/utf.h"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>

namespace platform {
namespace {

constexpr int kCallLimitMs = 2000;

struct CachedBus {
    std::mutex lock;
    std::string address;
    GDBusConnection* connection = nullptr;
};

CachedBus& Cache() {
    static CachedBus* cache = new CachedBus; // lives to the end of the process on purpose
    return *cache;
}

// A usable connection (a new reference), or null. `timeoutMs` is what is left of the caller's
// time.
GDBusConnection* Connection(int timeoutMs) {
    CachedBus& cache = Cache();
    std::lock_guard guard(cache.lock);
    const std::string address = dbus::SessionBusAddress();
    if (cache.connection != nullptr &&
        (cache.address != address || g_dbus_connection_is_closed(cache.connection))) {
        g_object_unref(cache.connection);
        cache.connection = nullptr;
    }
    if (cache.connection == nullptr && !address.empty()) {
        cache.connection = dbus::ConnectSessionBus(timeoutMs);
        cache.address = address;
    }
    return cache.connection == nullptr
               ? nullptr
               : static_cast<GDBusConnection*>(g_object_ref(cache.connection));
}

// Servers may read the body as their small markup language, where a bare '<' or '&' breaks
// the text (an install folder can hold them). Quotes mean nothing outside a tag.
std::string BodyMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

bool ShowDesktopNotification(const std::wstring& title, const std::wstring& body,
                             const std::wstring& iconPath) {
    const auto start = std::chrono::steady_clock::now();
    GDBusConnection* connection = Connection(kCallLimitMs);
    if (connection == nullptr) {
        return false;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    const int left = kCallLimitMs - static_cast<int>(spent);
    if (left <= 0) {
        g_object_unref(connection);
        return false;
    }

    const std::string summary = cf::WideToUtf8(title);
    const std::string text = BodyMarkup(cf::WideToUtf8(body));
    std::string icon;
    if (!iconPath.empty()) {
        // The server reads the file itself; a URI keeps odd characters in the path intact.
        gchar* uri = g_filename_to_uri(cf::WideToUtf8(iconPath).c_str(), nullptr, nullptr);
        if (uri != nullptr) {
            icon = uri;
            g_free(uri);
        }
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("pelorin"));
    // Replaces no earlier notification; the server decides how long it shows. A server that the
    // bus starts on demand may start within the limit.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Pelorin", 0u, icon.c_str(), summary.c_str(), text.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, left, nullptr, nullptr);
    g_object_unref(connection);
    if (reply == nullptr) {
        return false;
    }
    g_variant_unref(reply);
    return true;
}

} // namespace platform
