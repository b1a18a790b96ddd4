/*
 * Checks how Windows proxy settings are read: the proxy list is narrowed to one scheme, the bypass
 * list is matched against a host, and an address is split into the scheme and host that such
 * lookups need. These parts are fed plain text from tables, so the machine's own settings do not
 * matter. The last test puts a recording resolver in the place of the desktop lookup and removes
 * it again.
 */
#include "platform/proxy_resolver.h"

#include "platform/win32/proxy_list.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using Proxies = std::vector<std::string>;

TEST(ProxyList, TheSettingsProxyTextPerScheme) {
    struct Case {
        const wchar_t* list;
        const char* scheme;
        Proxies expected;
    };
    // An entry without a scheme serves the one asked for, and a named entry serves its own scheme
    // only. The socks entry steps in when the scheme has no entry: with
    // "socks=sock:1080;https=secure:443", https gets secure:443.
    const Case cases[] = {
        {L"", "http", {}},
        {L"proxy.example:3128", "https", {"http://proxy.example:3128"}},
        {L"http=web:80;https=secure:443", "http", {"http://web:80"}},
        {L"http=web:80;https=secure:443", "HTTPS", {"http://secure:443"}},
        {L"http=web:80", "https", {}},
        {L"HTTP=http://web:80/", "http", {"http://web:80"}},
        {L"socks=sock:1080", "https", {"socks4://sock:1080"}},
        {L"socks=sock:1080;https=secure:443", "https", {"http://secure:443"}},
        {L"a:1; b:2", "http", {"http://a:1", "http://b:2"}},
        {L"https=;http=web:80", "https", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::ProxiesForScheme(c.list, c.scheme), c.expected)
            << c.scheme << " in " << std::wstring(c.list).size() << "-character list";
    }
}

TEST(ProxyList, TheBypassList) {
    struct Case {
        const wchar_t* list;
        const char* host;
        bool bypassed;
    };
    // <local> covers names without a dot, but not "::1", which has none either. A star stands for
    // any run of characters, while the rest must cover the whole host: "10.*" does not match
    // 110.1.2.3.
    const Case cases[] = {
        {L"", "res.example.com", false},
        {L"<local>", "intranet", true},
        {L"<local>", "intranet.example", false},
        {L"<local>", "::1", false},
        {L"*.example.com", "res.example.com", true},
        {L"*.example.com", "example.com", false},
        {L"*.EXAMPLE.com", "res.example.com", true},
        {L"10.*;192.168.*", "10.1.2.3", true},
        {L"10.*;192.168.*", "110.1.2.3", false},
        {L"res.example.com", "res.example.com", true},
        {L"http://res.example.com", "res.example.com", true},
        {L"a*b*c", "axxbyyc", true},
        {L"a*b*c", "axxbyy", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::BypassesProxy(c.list, c.host), c.bypassed) << c.host;
    }
}

TEST(ProxyList, SchemeAndHostOfAnAddress) {
    std::string scheme, host;
    // User, password, port and path are dropped, and both results come back in lower case.
    ASSERT_TRUE(win32::SchemeAndHost("HTTPS://user:pw@Res.Example.com:8443/a?b", scheme, host));
    EXPECT_EQ(scheme, "https");
    EXPECT_EQ(host, "res.example.com");
    ASSERT_TRUE(win32::SchemeAndHost("http://[::1]:11434/api", scheme, host));
    EXPECT_EQ(host, "::1");
    EXPECT_FALSE(win32::SchemeAndHost("no-scheme", scheme, host));
    EXPECT_FALSE(win32::SchemeAndHost("http://", scheme, host));
    EXPECT_FALSE(win32::SchemeAndHost("http://[::1", scheme, host));
}

// Answers with a fixed list and notes each address it is asked for.
class Recording : public ProxyResolver {
public:
    Proxies Lookup(const std::string& url) override {
        asked.push_back(url);
        return {"http://stand-in:8080", "direct://"};
    }
    std::vector<std::string> asked;
};

TEST(DesktopProxies, AResolverStandsInForTheDesktopUntilReset) {
    auto recording = std::make_shared<Recording>();
    SetProxyResolver(recording);
    EXPECT_EQ(LookupDesktopProxies("https://res.example.com/a?b=1"),
              (Proxies{"http://stand-in:8080", "direct://"}));
    SetProxyResolver(nullptr);
    // The answer depends on the desktop and is not looked at; what matters is that the recorder
    // hears nothing of it.
    LookupDesktopProxies("https://res.example.com/");
    EXPECT_EQ(recording->asked, Proxies{"https://res.example.com/a?b=1"});
}

} // namespace
} // namespace platform
