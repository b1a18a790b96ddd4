/*
 * Decides for one URL whether a transfer goes direct or through a proxy, and sets that decision on
 * a libcurl handle. The checks run in a fixed order: the model server's route or address, the
 * no_proxy list, the environment's proxy variables, and last the desktop's answer. The first one
 * that settles the matter ends the search. The decision reads the outside only through
 * ProxyInputs, which the two-argument ChooseProxy fills and ApplyProxy relies on. No state is kept
 * between calls.
 */
#include "engine/proxy.h"

#include "runtime/log.h"
#include "engine/settings.h"
#include "platform/proxy_resolver.h"
#include "platform/socket.h"
#include "support/utf.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <curl/curl.h>

namespace net {
namespace {

struct Address {
    std::string scheme; // lower case
    std::string host;   // lower case, without brackets or a trailing dot
    // Stays 0 when the URL gives no port and the scheme is neither http nor https.
    int port = 0;
    bool bracketed = false; // an IPv6 literal
};

// Maps only A to Z, whatever the locale, so the bytes of non-ASCII UTF-8 text pass unchanged.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = Lower(c);
    return out;
}

std::string Uppered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

std::optional<Address> ParseAddress(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0)
        return std::nullopt;
    Address address;
    address.scheme = Lowered(url.substr(0, schemeEnd));
    std::string_view authority = url.substr(schemeEnd + 3);
    // This cut must come before the search for '@', or an '@' in a path or query would be taken
    // for the end of the user info.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // The length cannot wrap, since '[' at index 0 puts `close` at 1 or more. "[::1]:8080"
        // gives host "::1" and port text "8080".
        address.host = Lowered(authority.substr(1, close - 1));
        address.bracketed = true;
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else {
        const auto colon = authority.rfind(':');
        address.host = Lowered(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    // A trailing dot only marks a name as fully qualified, so "example.com." and "example.com"
    // have to compare equal.
    while (!address.bracketed && !address.host.empty() && address.host.back() == '.')
        address.host.pop_back();
    if (address.host.empty())
        return std::nullopt;
    for (char c : port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Checking the range after each digit keeps the number at 655359 or below, so a long run
        // of digits cannot overflow it.
        address.port = address.port * 10 + (c - '0');
        if (address.port > 65535)
            return std::nullopt;
    }
    if (port.empty())
        address.port = address.scheme == "https" ? 443 : address.scheme == "http" ? 80 : 0;
    return address;
}

bool IsLoopbackHost(const Address& address) {
    if (address.host == "localhost" || address.host.ends_with(".localhost"))
        return true;
    const std::optional<platform::IpAddress> ip = platform::ParseIpAddress(address.host);
    return ip && ip->IsLoopback();
}

// The model server under any of this machine's loopback names counts as the model server.
bool IsModelServer(const Address& target, const std::string& modelServer) {
    const std::optional<Address> server = ParseAddress(modelServer);
    if (!server || server->port != target.port)
        return false;
    return server->host == target.host || (IsLoopbackHost(*server) && IsLoopbackHost(target));
}

// Compares the first `bits` bits of two addresses of `length` bytes.
bool PrefixEqual(const unsigned char* a, const unsigned char* b, size_t length, int bits) {
    for (size_t i = 0; i < length && bits > 0; ++i, bits -= 8) {
        // A partial last byte keeps only its high bits. For 20 bits, two bytes are compared whole
        // and the third with 0xF0: 0xFF shifted left by 4 is 0xFF0, which the outer mask cuts to
        // one byte. With 0 bits the loop never runs and any two addresses agree.
        const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
        if ((a[i] & mask) != (b[i] & mask))
            return false;
    }
    return true;
}

// Tests one no_proxy entry, an address with an optional "/bits", against an IP host. Without a
// slash all bits must agree, so a plain address names only itself; an entry that does not parse as
// an address names nothing.
bool RangeNames(std::string_view token, const platform::IpAddress& host) {
    const size_t length = host.Length();
    int bits = static_cast<int>(length * 8);
    const auto slash = token.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view count = token.substr(slash + 1);
        // Three digits at most keep the count within 999, so it cannot overflow before the range
        // check.
        if (count.empty() || count.size() > 3)
            return false;
        bits = 0;
        for (char c : count) {
            if (c < '0' || c > '9')
                return false;
            bits = bits * 10 + (c - '0');
        }
        if (bits > static_cast<int>(length * 8))
            return false;
        token = token.substr(0, slash);
    }
    if (!token.empty() && token.front() == '[' && token.back() == ']')
        token = token.substr(1, token.size() - 2);
    const std::optional<platform::IpAddress> range =
        platform::ParseIpAddress(std::string(token), host.v6);
    return range && PrefixEqual(range->bytes.data(), host.bytes.data(), length, bits);
}

// A variable that is set but empty counts as found, so an empty no_proxy hides NO_PROXY.
std::optional<std::string> FirstVariable(const ProxyInputs& inputs,
                                         std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::optional<std::string> value = inputs.variable(name))
            return value;
    }
    return std::nullopt;
}

// Only a non-empty value counts, so variables that are merely set to nothing leave the decision to
// the desktop. HTTP_PROXY is left out because EnvironmentProxy does not read it either.
bool AnyProxyVariable(const ProxyInputs& inputs) {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const std::optional<std::string> value = inputs.variable(name);
        if (value && !value->empty())
            return true;
    }
    return false;
}

// libcurl's reading: "<scheme>_proxy", its upper-case form except for http (a CGI program gets
// the request's "Proxy:" header as HTTP_PROXY), then all_proxy / ALL_PROXY. A variable that is
// set but empty ends the search with no proxy.
std::string EnvironmentProxy(const ProxyInputs& inputs, const std::string& scheme) {
    const std::string lower = scheme + "_proxy";
    std::optional<std::string> value = inputs.variable(lower);
    if (!value && scheme != "http")
        value = inputs.variable(Uppered(lower));
    // With https_proxy empty, http_proxy unset and all_proxy naming a proxy, an https URL has
    // stopped at the empty value and goes direct, while an http URL gets the all_proxy value.
    if (!value)
        value = FirstVariable(inputs, {"all_proxy", "ALL_PROXY"});
    return value.value_or("");
}

// The first desktop answer libcurl can use; "direct://" (or nothing usable) is no proxy.
std::string DesktopProxy(const ProxyInputs& inputs, const std::string& url) {
    if (!inputs.desktop)
        return {};
    for (const std::string& entry : inputs.desktop(url)) {
        // Without "://" the find gives npos and the whole entry becomes the scheme, so a bare
        // "direct" is recognised too.
        const std::string scheme = Lowered(entry.substr(0, entry.find("://")));
        if (scheme == "direct")
            return {};
        // An unusable entry is passed over instead of ending the search, so a later one can still
        // be taken.
        if (entry.find("://") == std::string::npos || !ParseAddress(entry))
            continue;
        if (scheme == "socks")
            return "socks5://" + entry.substr(entry.find("://") + 3);
        for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
            if (scheme == known)
                return entry;
        }
    }
    return {};
}

const wchar_t* SourceName(ProxySource source) {
    switch (source) {
    case ProxySource::Environment:
        return L"environment";
    case ProxySource::Desktop:
        return L"desktop settings";
    case ProxySource::Direct:
        break;
    }
    return L"direct";
}

} // namespace

// An IP host is compared only with addresses and ranges, a named host only as text. An empty or
// blank list names nothing.
bool NoProxyListNames(std::string_view list, std::string_view hostText) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t'))
        list.remove_prefix(1);
    while (!list.empty() && (list.back() == ' ' || list.back() == '\t'))
        list.remove_suffix(1);
    if (list.empty())
        return false;
    if (list == "*")
        return true;

    std::string host = Lowered(hostText);
    // Brackets come off so that "[::1]" and "::1" are treated alike.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::optional<platform::IpAddress> ip = platform::ParseIpAddress(host);
    while (!ip && !host.empty() && host.back() == '.')
        host.pop_back();

    size_t at = 0;
    while (at < list.size()) {
        const size_t start = list.find_first_not_of(", \t", at);
        if (start == std::string_view::npos)
            break;
        size_t end = list.find_first_of(", \t", start);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view token = list.substr(start, end - start);
        // Moving on before the tests lets every `continue` below make progress. In "a.com, b.com"
        // the first token ends at 5, and the next search skips the comma and blank to 7.
        at = end;
        if (ip) {
            if (RangeNames(token, *ip))
                return true;
            continue;
        }
        if (token.front() == '.')
            token.remove_prefix(1);
        while (!token.empty() && token.back() == '.')
            token.remove_suffix(1);
        if (token.empty())
            continue;
        if (token.size() == host.size() && EqualIgnoringCase(token, host))
            return true;
        if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
            EqualIgnoringCase(token, std::string_view(host).substr(host.size() - token.size())))
            return true;
    }
    return false;
}

std::string ProxyForLog(std::string_view proxy) {
    const auto schemeEnd = proxy.find("://");
    const size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    // A password typed into a proxy setting may hold '/', '?' or '#' unencoded, so the user info
    // runs to the last '@'. Where that hides part of a path too, the log loses little.
    const std::string_view rest = proxy.substr(authorityStart);
    const auto at = rest.rfind('@');
    if (at == std::string_view::npos)
        return std::string(proxy);
    // A colon after the '@' belongs to the port, not to a password. In "me@p:3128" the '@' at 2
    // comes before the colon at 4, so the user is "me" and nothing is masked; "me:pw@p:3128"
    // becomes "me:***@p:3128".
    const std::string_view user = rest.substr(0, std::min(rest.find(':'), at));
    std::string out(proxy.substr(0, authorityStart));
    out.append(user);
    if (user.size() < at)
        out += ":***";
    out.append(rest.substr(at));
    return out;
}

// `inputs.variable` must be callable, as it is used without a test; `inputs.desktop` may be empty.
ProxyChoice ChooseProxy(const std::string& url, Route route, const ProxyInputs& inputs) {
    if (route == Route::ModelServer)
        return {};
    const std::optional<Address> target = ParseAddress(url);
    if (!target || IsModelServer(*target, inputs.modelServer))
        return {};
    if (const std::optional<std::string> noProxy = FirstVariable(inputs, {"no_proxy", "NO_PROXY"});
        noProxy && NoProxyListNames(*noProxy, target->host))
        return {};
    // One non-empty variable makes the environment the sole source. With only https_proxy set, an
    // http URL goes direct and the desktop is not asked.
    if (AnyProxyVariable(inputs)) {
        std::string proxy = EnvironmentProxy(inputs, target->scheme);
        if (proxy.empty())
            return {};
        return {std::move(proxy), ProxySource::Environment};
    }
    std::string proxy = DesktopProxy(inputs, url);
    if (proxy.empty())
        return {};
    return {std::move(proxy), ProxySource::Desktop};
}

ProxyChoice ChooseProxy(const std::string& url, Route route) {
    ProxyInputs inputs;
    inputs.modelServer = cf::WideToUtf8(settings::ModelServer());
    // Unset and empty must stay distinct here, because EnvironmentProxy searches on past an unset
    // variable but stops at an empty one.
    inputs.variable = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    inputs.desktop = platform::LookupDesktopProxies;
    return ChooseProxy(url, route, inputs);
}

// Both options are set on either path, so a reused handle keeps no proxy choice from an earlier
// transfer.
void ApplyProxy(void* curlHandle, const std::string& url, Route route) {
    const ProxyChoice choice = ChooseProxy(url, route);
    CURL* h = curlHandle;
    if (choice.proxy.empty()) {
        // An empty proxy and "*" keep libcurl from taking a proxy from the environment itself.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        return;
    }
    // libcurl copies the string, so `choice` may end before the transfer runs.
    curl_easy_setopt(h, CURLOPT_PROXY, choice.proxy.c_str());
    // no_proxy was weighed above; libcurl must not weigh it a second time.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (KLog::IsEnabled()) {
        // The query and fragment are cut off first, so they stay out of the log.
        const std::string shown = ProxyForLog(url.substr(0, url.find_first_of("?#")));
        KLogLine() << L"net: " << cf::Utf8ToWide(shown) << L" through proxy "
                   << cf::Utf8ToWide(ProxyForLog(choice.proxy)) << L" ("
                   << SourceName(choice.source) << L")";
    }
}

} // namespace net
