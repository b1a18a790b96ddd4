#pragma once
// The proxy texts of the Windows internet settings, read without asking the system: the proxy list
// ("host:port" for every protocol, or "http=host:port;https=host:port;socks=host:port") and the
// bypass list ("<local>;*.example.com;10.*"). Kept apart from the system calls so the reading can
// be tested on its own.

#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// The proxies the list names for an address of the given scheme ("http", "https"), in the list's
// order, as URIs: "http://host:port" for web proxies, "socks4://host:port" for a SOCKS entry,
// which Windows only takes when no web proxy is named for the scheme. Empty when none applies.
std::vector<std::string> ProxiesForScheme(std::wstring_view proxyList, std::string_view scheme);

// Whether the bypass list exempts the host (lower case, without brackets or port). "<local>" stands
// for every name without a dot; other entries compare without case, with '*' for any run of
// characters.
bool BypassesProxy(std::wstring_view bypassList, std::string_view host);

// The scheme and host of a URL, both lower case; the host without userinfo, port or IPv6 brackets.
// False when the URL has no "scheme://host".
bool SchemeAndHost(std::string_view url, std::string& scheme, std::string& host);

} // namespace platform::win32
