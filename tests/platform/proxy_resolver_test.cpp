/*
 * Checks where LookupDesktopProxies gets its answers: from GIO's GNOME resolver fed with in-memory
 * settings, or from a resolver installed through SetProxyResolver. The installed resolver outlives
 * the call that sets it, so a test using one must reset it before it ends.
 */
#include "platform/proxy_resolver.h"

#include "common/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <gio/gio.h>

namespace {

using Proxies = std::vector<std::string>;

// Being a destructor, the reset also happens when a test leaves early.
struct ResolverReset {
    ~ResolverReset() { platform::SetProxyResolver(nullptr); }
};

class Recording : public platform::ProxyResolver {
public:
    Proxies Lookup(const std::string& url) override {
        asked.push_back(url);
        return {"http://stand-in:8080", "direct://"};
    }
    std::vector<std::string> asked;
};

// GNOME's proxy settings, held in GSettings' in-memory store, read through GIO's own resolver.
TEST(DesktopProxies, GnomeSettingsAreAskedPerAddress) {
    if (!std::filesystem::exists(GIO_MODULE_DIR "/libgiognomeproxy.so"))
        GTEST_SKIP() << "glib-networking's GNOME proxy module is not installed";
    // The variables must be set before the first GIO call below, because GIO keeps the settings
    // backend and resolver it picks first.
    testenv::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
    testenv::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    testenv::ScopedEnv module("GIO_USE_PROXY_RESOLVER", "gnome");
    // GIO picks its resolver once per process; run alone (as ctest does) this test picks it.
    const char* kind = G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default());
    if (std::string(kind) != "GProxyResolverGnome")
        GTEST_SKIP() << "this process already uses GIO's " << kind;

    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    GSettings* https = g_settings_new("org.gnome.system.proxy.https");
    const gchar* ignored[] = {"intranet.example", "10.0.0.0/8", nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", ignored);
    g_settings_set_string(http, "host", "proxy.example");
    g_settings_set_int(http, "port", 3128);
    g_settings_set_string(https, "host", "secure-proxy.example");
    g_settings_set_int(https, "port", 3129);
    g_settings_set_string(proxy, "mode", "manual");
    g_settings_sync();

    EXPECT_EQ(platform::LookupDesktopProxies("http://res.example.com/a").at(0),
              "http://proxy.example:3128");
    EXPECT_EQ(platform::LookupDesktopProxies("https://res.example.com/a").at(0),
              "http://secure-proxy.example:3129");
    EXPECT_EQ(platform::LookupDesktopProxies("https://intranet.example/a"), (Proxies{"direct://"}));
    EXPECT_EQ(platform::LookupDesktopProxies("http://10.1.2.3/"), (Proxies{"direct://"}));

    g_object_unref(https);
    g_object_unref(http);
    g_object_unref(proxy);
}

TEST(DesktopProxies, AResolverStandsInForTheDesktopUntilReset) {
    ResolverReset reset;
    // The test keeps its own shared reference, so the list of addresses can still be read after
    // the resolver is taken out.
    auto recording = std::make_shared<Recording>();
    platform::SetProxyResolver(recording);
    EXPECT_EQ(platform::LookupDesktopProxies("https://res.example.com/a?b=1"),
              (Proxies{"http://stand-in:8080", "direct://"}));
    EXPECT_EQ(recording->asked, (Proxies{"https://res.example.com/a?b=1"}));
    platform::SetProxyResolver(nullptr);
    platform::LookupDesktopProxies("https://res.example.com/");
    EXPECT_EQ(recording->asked.size(), 1u);
}

} // namespace
