#pragma once
// Which proxy each transfer takes, decided in one place so every transfer agrees.
//
// The local model server is always reached directly: a proxy on another machine cannot reach
// this machine's loopback address, and sending the pull there would fail or reach the wrong host.
// Everything else follows the user's proxy: the environment variables as libcurl reads them
// (http_proxy, https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY, no_proxy / NO_PROXY), and, when
// none of the proxy variables is set, the desktop's settings asked for that very address.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

enum class ProxySource { Direct, Environment, Desktop };

// The pull is addressed to the model server by construction; other transfers are judged by
// their address.
enum class Route { ByAddress, ModelServer };

struct ProxyChoice {
    std::string proxy; // empty: a direct connection
    ProxySource source = ProxySource::Direct;

    bool operator==(const ProxyChoice&) const = default;
};

// What a decision depends on, so it can be made without touching the process.
struct ProxyInputs {
    std::string modelServer; // the model_server setting
    std::function<std::optional<std::string>(const std::string&)> variable;
    std::function<std::vector<std::string>(const std::string&)> desktop;
};

ProxyChoice ChooseProxy(const std::string& url, Route route, const ProxyInputs& inputs);

// The same with this process's settings, environment and desktop.
ProxyChoice ChooseProxy(const std::string& url, Route route);

// Whether a no_proxy list names `host`, with libcurl's rules: "*" alone names every host; a name
// names itself and its sub-domains (a leading dot is ignored); an IP address or CIDR range names
// the addresses in it. Case-insensitive; separators are commas and blanks.
bool NoProxyListNames(std::string_view list, std::string_view host);

// A proxy address fit for the log: the password, if any, is masked.
std::string ProxyForLog(std::string_view proxy);

// Sets the decision on a libcurl easy handle (CURL*), overriding libcurl's own reading of the
// environment, and logs a transfer that goes through a proxy.
void ApplyProxy(void* curlHandle, const std::string& url, Route route = Route::ByAddress);

} // namespace net
