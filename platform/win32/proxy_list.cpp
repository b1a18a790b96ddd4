/*
 * Turns the proxy and bypass texts into answers about one address, working on strings alone and
 * keeping no state between calls. Both list readers split their text with the same helper, then
 * compare in ASCII lower case. A caller first takes a URL apart into scheme and host, then tests
 * the host against the bypass list, and asks for the scheme's proxies if it is not exempt.
 */
#include "platform/win32/proxy_list.h"

#include "support/utf.h"

namespace platform::win32 {

namespace {

std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters
        // pass through untouched.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The list's entries: separated by ';', ',' or white space, empty ones dropped.
std::vector<std::string> Entries(std::wstring_view list) {
    std::vector<std::string> entries;
    const std::string text = cf::WideToUtf8(list);
    std::string current;
    for (char c : text) {
        if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) {
                entries.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    // The last entry usually has no separator after it, so the loop leaves it in current.
    if (!current.empty()) {
        entries.push_back(current);
    }
    return entries;
}

// "host:port" of an entry's value; a "http://" in front (which the settings allow) is dropped.
std::string Authority(std::string_view value) {
    const std::size_t scheme = value.find("://");
    if (scheme != std::string_view::npos) {
        value.remove_prefix(scheme + 3);
    }
    while (!value.empty() && value.back() == '/') {
        value.remove_suffix(1);
    }
    return std::string(value);
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
    // Greedy matching with one back-tracking point, enough for '*' alone.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for an empty run; resume remembers where that run ends in the
            // text.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching restarts behind
            // it. With "*.b" and "a.b.b", the first ".b" matches too early, so the star grows
            // until it covers "a.b".
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "10.*" accepts "10." as well.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace

std::vector<std::string> ProxiesForScheme(std::wstring_view proxyList, std::string_view scheme) {
    std::vector<std::string> web;
    std::vector<std::string> socks;
    const std::string wanted = Lowered(scheme);
    for (const std::string& entry : Entries(proxyList)) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            web.push_back("http://" + Authority(entry)); // one proxy for every protocol
            continue;
        }
        const std::string kind = Lowered(entry.substr(0, equals));
        const std::string authority = Authority(entry.substr(equals + 1));
        if (authority.empty()) {
            continue;
        }
        if (kind == wanted) {
            web.push_back("http://" + authority);
        } else if (kind == "socks") {
            socks.push_back("socks4://" + authority);
        }
    }
    return web.empty() ? socks : web;
}

bool BypassesProxy(std::wstring_view bypassList, std::string_view host) {
    const std::string lowered = Lowered(host);
    for (const std::string& entry : Entries(bypassList)) {
        const std::string pattern = Lowered(entry);
        if (pattern == "<local>") {
            // The colon keeps IPv6 addresses, which may have no dot, from counting as local names.
            if (lowered.find_first_of(".:") == std::string::npos) {
                return true;
            }
            continue;
        }
        if (WildcardMatch(Authority(pattern), lowered)) {
            return true;
        }
    }
    return false;
}

bool SchemeAndHost(std::string_view url, std::string& scheme, std::string& host) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return false;
    }
    scheme = Lowered(url.substr(0, schemeEnd));
    std::string_view authority = url.substr(schemeEnd + 3);
    // The path is cut off before the search for '@', since a path or query may contain one too.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // Brackets are handled before the port because an IPv6 address has colons of its own:
    // "[::1]:8080" gives "::1".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = Lowered(authority.substr(1, close - 1));
    } else {
        // Without a colon rfind returns npos, and substr then keeps the whole text.
        host = Lowered(authority.substr(0, authority.rfind(':')));
    }
    return !host.empty();
}

} // namespace platform::win32
