// The resolver a test sets answers first; otherwise the system's own settings do.

#include "platform/proxy_resolver.h"

#include <mutex>
#include <utility>

#include "platform/system_proxies.h"

namespace platform {
namespace {

// A function-local static is built on first use, so a resolver can be set even during static
// initialization.
std::mutex& ResolverLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<ProxyResolver>& Replacement() {
    static std::shared_ptr<ProxyResolver> resolver;
    return resolver;
}

} // namespace

std::vector<std::string> LookupDesktopProxies(const std::string& url) {
    std::shared_ptr<ProxyResolver> replacement;
    {
        // The lock covers only the copy, because Lookup may block. The copied pointer keeps the
        // resolver alive if SetProxyResolver replaces it meanwhile.
        std::lock_guard guard(ResolverLock());
        replacement = Replacement();
    }
    return replacement ? replacement->Lookup(url) : LookupSystemProxies(url);
}

void SetProxyResolver(std::shared_ptr<ProxyResolver> resolver) {
    std::lock_guard guard(ResolverLock());
    Replacement() = std::move(resolver);
}

} // namespace platform
