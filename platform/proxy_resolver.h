#pragma once
// The desktop's proxy settings, asked per address so that "no proxy for" lists and automatic
// configuration scripts give each address its own answer.

#include <memory>
#include <string>
#include <vector>

namespace platform {

// Answers which proxies reach an address, best first, as URIs ("http://host:port",
// "socks5://host:port"); "direct://" stands for a direct connection.
class ProxyResolver {
public:
    virtual ~ProxyResolver() = default;
    virtual std::vector<std::string> Lookup(const std::string& url) = 0;
};

// The proxies the desktop names for `url` (the resolver set below, else the desktop's own).
// Empty when the desktop has no answer. May block (an automatic configuration script is run);
// call it from the thread that is about to transfer.
std::vector<std::string> LookupDesktopProxies(const std::string& url);

// Replaces the desktop's resolver for the whole process; nullptr goes back to the desktop's.
// Tests use it to stand in for a desktop's settings.
void SetProxyResolver(std::shared_ptr<ProxyResolver> resolver);

} // namespace platform
