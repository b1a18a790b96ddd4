// GIO's default proxy resolver reads the desktop's settings (GNOME's proxy settings, or libproxy,
// which also knows KDE's and runs automatic configuration scripts). Without either module GIO
// answers "direct://" for every address.

#include "platform/system_proxies.h"

#include <gio/gio.h>
#include <unistd.h>

namespace platform {
namespace {

// GLib is not usable in the child of a fork() of a process that used it: its resolver's threads
// and helper processes stayed with the parent, and a lookup in the child waits forever. Such a
// child gets no desktop answer (a direct connection) instead.
bool IsForkedFromTheProcessThatUsedGio() {
    static const pid_t user = getpid();
    return getpid() != user;
}

} // namespace

std::vector<std::string> LookupSystemProxies(const std::string& url) {
    std::vector<std::string> proxies;
    if (IsForkedFromTheProcessThatUsedGio())
        return proxies;
    GProxyResolver* resolver = g_proxy_resolver_get_default(); // owned by GIO
    if (!resolver)
        return proxies;
    GError* error = nullptr;
    gchar** list = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!list) {
        g_clear_error(&error);
        return proxies;
    }
    for (gchar** entry = list; *entry; ++entry)
        proxies.emplace_back(*entry);
    g_strfreev(list);
    return proxies;
}

} // namespace platform
