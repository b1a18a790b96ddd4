#pragma once
// The proxies the system's own settings name for an address, read by each back end in its own way.
// LookupDesktopProxies asks here unless a replacement resolver is set; code above the platform
// calls that instead, so tests can stand in for the desktop.

#include <string>
#include <vector>

namespace platform {

// Best first, as URIs, "direct://" for a direct connection; empty when the system has no answer.
// May block while an automatic configuration script runs.
std::vector<std::string> LookupSystemProxies(const std::string& url);

} // namespace platform
