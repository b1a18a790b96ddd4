// The user's internet settings (the ones the system's proxy page and the browsers share), read
// through WinHTTP: an automatic configuration (detection or a script's address) is run for the
// address asked; otherwise the proxy and bypass lists are read as the settings give them.

#include "platform/system_proxies.h"

#include <windows.h>

#include <winhttp.h>

#include <optional>

#include "platform/win32/proxy_list.h"
#include "support/utf.h"

namespace platform {
namespace {

constexpr char kDirect[] = "direct://";

// The strings WinHTTP hands out belong to the caller and go back with GlobalFree.
struct IeSettings {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    IeSettings(const IeSettings&) = delete;
    IeSettings& operator=(const IeSettings&) = delete;
    IeSettings() = default;
    ~IeSettings() {
        for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
            if (text != nullptr) {
                ::GlobalFree(text);
            }
        }
    }
};

struct SessionHandle {
    HINTERNET handle = nullptr;
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    explicit SessionHandle(HINTERNET h) : handle(h) {}
    ~SessionHandle() {
        if (handle != nullptr) {
            ::WinHttpCloseHandle(handle);
        }
    }
};

std::wstring TextOf(LPCWSTR text) {
    return text != nullptr ? std::wstring(text) : std::wstring();
}

// The answer of a proxy list and its bypass list for one address.
std::vector<std::string> ListAnswer(const std::wstring& proxies, const std::wstring& bypass,
                                    const std::string& scheme, const std::string& host) {
    if (win32::BypassesProxy(bypass, host)) {
        return {kDirect};
    }
    std::vector<std::string> answer = win32::ProxiesForScheme(proxies, scheme);
    if (answer.empty()) {
        answer.push_back(kDirect);
    }
    return answer;
}

// Runs the automatic configuration for the address; nothing when it yields no answer (no script
// found, a script that fails), in which case the manual settings apply.
std::optional<std::vector<std::string>> AutomaticAnswer(const IeSettings& settings,
                                                        const std::string& url,
                                                        const std::string& scheme,
                                                        const std::string& host) {
    SessionHandle session(::WinHttpOpen(L"Pelorin", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.handle == nullptr) {
        return std::nullopt;
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (settings.config.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (settings.config.lpszAutoConfigUrl != nullptr) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = settings.config.lpszAutoConfigUrl;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring wideUrl = cf::Utf8ToWide(url);
    const bool found = ::WinHttpGetProxyForUrl(session.handle, wideUrl.c_str(), &options, &info);
    const std::wstring proxies = TextOf(info.lpszProxy);
    const std::wstring bypass = TextOf(info.lpszProxyBypass);
    for (LPWSTR text : {info.lpszProxy, info.lpszProxyBypass}) {
        if (text != nullptr) {
            ::GlobalFree(text);
        }
    }
    if (!found) {
        return std::nullopt;
    }
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxies.empty()) {
        return std::vector<std::string>{kDirect};
    }
    return ListAnswer(proxies, bypass, scheme, host);
}

} // namespace

std::vector<std::string> LookupSystemProxies(const std::string& url) {
    std::string scheme, host;
    IeSettings settings;
    if (!win32::SchemeAndHost(url, scheme, host) ||
        !::WinHttpGetIEProxyConfigForCurrentUser(&settings.config)) {
        return {};
    }
    if (settings.config.fAutoDetect || settings.config.lpszAutoConfigUrl != nullptr) {
        if (auto answer = AutomaticAnswer(settings, url, scheme, host)) {
            return *answer;
        }
    }
    return ListAnswer(TextOf(settings.config.lpszProxy), TextOf(settings.config.lpszProxyBypass),
                      scheme, host);
}

} // namespace platform
