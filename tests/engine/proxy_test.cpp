#include "engine/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using net::ProxyChoice;
using net::ProxySource;
using net::Route;

constexpr char kModelServer[] = "http://127.0.0.1:11434";
constexpr char kProxy[] = "http://proxy.corp:3128";
const ProxyChoice kDirect{};

struct ChoiceCase {
    const char* name;
    std::map<std::string, std::string> variables;
    std::vector<std::string> desktop; // what the desktop answers for every address
    const char* url;
    Route route;
    ProxyChoice expected;
};

class ChooseProxyTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseProxyTest, PicksTheProxyTheUserMeant) {
    const ChoiceCase& c = GetParam();
    std::vector<std::string> asked;
    net::ProxyInputs inputs;
    inputs.modelServer = kModelServer;
    inputs.variable = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = c.variables.find(name);
        return found == c.variables.end() ? std::nullopt : std::optional(found->second);
    };
    inputs.desktop = [&](const std::string& url) {
        asked.push_back(url);
        return c.desktop;
    };
    EXPECT_EQ(net::ChooseProxy(c.url, c.route, inputs), c.expected)
        << "got " << net::ChooseProxy(c.url, c.route, inputs).proxy;
    // The desktop is asked about the very address, and only when no variable names a proxy.
    for (const std::string& url : asked)
        EXPECT_EQ(url, c.url);
}

const ProxyChoice kFromEnvironment{kProxy, ProxySource::Environment};
const ProxyChoice kFromDesktop{kProxy, ProxySource::Desktop};

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseProxyTest,
    ::testing::Values(
        ChoiceCase{"NothingSet", {}, {}, "https://res.example.com/a", Route::ByAddress, kDirect},
        ChoiceCase{"HttpsVariable",
                   {{"https_proxy", kProxy}},
                   {},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromEnvironment},
        ChoiceCase{"UpperCaseHttpsVariable",
                   {{"HTTPS_PROXY", kProxy}},
                   {},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromEnvironment},
        ChoiceCase{"LowerCaseWinsOverUpperCase",
                   {{"https_proxy", kProxy}, {"HTTPS_PROXY", "http://other:1"}},
                   {},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromEnvironment},
        ChoiceCase{"HttpVariableForHttp",
                   {{"http_proxy", kProxy}},
                   {},
                   "http://res.example.com/a",
                   Route::ByAddress,
                   kFromEnvironment},
        // libcurl never reads HTTP_PROXY (a CGI program's request header can set it).
        ChoiceCase{"UpperCaseHttpVariableIsIgnored",
                   {{"HTTP_PROXY", "http://other:1"}},
                   {"direct://"},
                   "http://res.example.com/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"HttpVariableDoesNotCoverHttps",
                   {{"http_proxy", kProxy}},
                   {kProxy},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"AllProxyCoversEveryScheme",
                   {{"all_proxy", kProxy}},
                   {},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromEnvironment},
        ChoiceCase{"UpperCaseAllProxy",
                   {{"ALL_PROXY", kProxy}},
                   {},
                   "http://res.example.com/a",
                   Route::ByAddress,
                   kFromEnvironment},
        ChoiceCase{"EmptySchemeVariableEndsTheSearch",
                   {{"https_proxy", ""}, {"all_proxy", "http://other:1"}},
                   {},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"NoProxyNamesTheHost",
                   {{"https_proxy", kProxy}, {"no_proxy", "intranet, res.example.com"}},
                   {},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"UpperCaseNoProxy",
                   {{"https_proxy", kProxy}, {"NO_PROXY", ".example.com"}},
                   {},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"NoProxyNamingAnotherHost",
                   {{"https_proxy", kProxy}, {"no_proxy", "example.org"}},
                   {},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromEnvironment},
        ChoiceCase{"DesktopWhenNoVariable",
                   {},
                   {kProxy, "direct://"},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromDesktop},
        ChoiceCase{"DesktopSaysDirect",
                   {},
                   {"direct://"},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"DesktopEntryLibcurlCannotUseIsSkipped",
                   {},
                   {"ftp://odd:21", kProxy},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromDesktop},
        ChoiceCase{"DesktopSocksIsSocks5",
                   {},
                   {"socks://sox:1080"},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   {"socks5://sox:1080", ProxySource::Desktop}},
        ChoiceCase{"NoProxyAlsoBoundsTheDesktop",
                   {{"no_proxy", "res.example.com"}},
                   {kProxy},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"ModelServerNeverThroughTheEnvironment",
                   {{"http_proxy", kProxy}, {"all_proxy", kProxy}},
                   {},
                   "http://127.0.0.1:11434/api/pull",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"ModelServerNeverThroughTheDesktop",
                   {},
                   {kProxy},
                   "http://127.0.0.1:11434/api/tags",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"ModelServerUnderAnotherLoopbackName",
                   {{"http_proxy", kProxy}},
                   {},
                   "http://localhost:11434/",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"PullRouteIsAlwaysDirect",
                   {{"http_proxy", kProxy}},
                   {kProxy},
                   "http://10.1.2.3:8080/api/pull",
                   Route::ModelServer,
                   kDirect},
        // Only the model server is special: another local service follows the user's rules.
        ChoiceCase{"OtherLoopbackPortFollowsTheUser",
                   {{"http_proxy", kProxy}},
                   {},
                   "http://127.0.0.1:8080/file",
                   Route::ByAddress,
                   kFromEnvironment},
        ChoiceCase{"UnreadableAddressIsDirect",
                   {{"all_proxy", kProxy}},
                   {},
                   "not a url",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"PortAboveTheRangeIsUnreadable",
                   {{"all_proxy", kProxy}},
                   {},
                   "https://res.example.com:65536/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"LongPortIsUnreadable",
                   {{"all_proxy", kProxy}},
                   {},
                   "https://res.example.com:655350/a",
                   Route::ByAddress,
                   kDirect},
        ChoiceCase{"HighestPortIsReadable",
                   {{"all_proxy", kProxy}},
                   {},
                   "https://res.example.com:65535/a",
                   Route::ByAddress,
                   kFromEnvironment},
        ChoiceCase{"DesktopEntryWithPortAboveTheRangeIsSkipped",
                   {},
                   {"http://proxy.corp:99999", kProxy},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromDesktop},
        ChoiceCase{"DesktopEntryWithoutHostIsSkipped",
                   {},
                   {"http://:3128", kProxy},
                   "https://res.example.com/a",
                   Route::ByAddress,
                   kFromDesktop}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoProxyCase {
    const char* list;
    const char* host;
    bool names;
};

class NoProxyListTest : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyListTest, MatchesLikeLibcurl) {
    EXPECT_EQ(net::NoProxyListNames(GetParam().list, GetParam().host), GetParam().names)
        << GetParam().list << " / " << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoProxyListTest,
    ::testing::Values(
        NoProxyCase{"", "example.com", false}, NoProxyCase{"*", "anything.at.all", true},
        NoProxyCase{" * ", "anything", true}, NoProxyCase{"a,*", "b", false},
        NoProxyCase{"example.com", "example.com", true},
        NoProxyCase{"example.com", "EXAMPLE.com.", true},
        NoProxyCase{"example.com", "res.example.com", true},
        NoProxyCase{".example.com", "res.example.com", true},
        NoProxyCase{".example.com", "example.com", true},
        NoProxyCase{"example.com", "badexample.com", false},
        NoProxyCase{"res.example.com", "example.com", false},
        NoProxyCase{"a.org  b.org,,c.org", "x.b.org", true},
        NoProxyCase{"127.0.0.1", "127.0.0.1", true}, NoProxyCase{"127.0.0.1", "127.0.0.2", false},
        NoProxyCase{"10.0.0.0/8", "10.200.3.4", true}, NoProxyCase{"10.0.0.0/8", "11.0.0.1", false},
        NoProxyCase{"10.0.0.0/33", "10.0.0.1", false}, NoProxyCase{"localhost", "127.0.0.1", false},
        NoProxyCase{"::1", "[::1]", true}, NoProxyCase{"[::1]", "::1", true},
        NoProxyCase{"fd00::/8", "fd12::5", true}, NoProxyCase{"fd00::/8", "fe80::1", false}));

struct LogCase {
    const char* proxy;
    const char* shown;
};

class ProxyForLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(ProxyForLogTest, NeverShowsThePassword) {
    EXPECT_EQ(net::ProxyForLog(GetParam().proxy), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyForLogTest,
    ::testing::Values(
        LogCase{"http://proxy:3128", "http://proxy:3128"},
        LogCase{"http://proxy:3128/", "http://proxy:3128/"},
        LogCase{"http://ann:s3cret@proxy:3128", "http://ann:***@proxy:3128"},
        LogCase{"http://ann@proxy:3128/", "http://ann@proxy:3128/"},
        LogCase{"ann:p@ss@proxy:3128", "ann:***@proxy:3128"},
        LogCase{"socks5h://u:x@[::1]:1080", "socks5h://u:***@[::1]:1080"},
        // A password may hold the characters that end an authority; it still ends at the last @.
        LogCase{"http://user:se#cret@proxy:3128", "http://user:***@proxy:3128"},
        LogCase{"http://user:se/cret@proxy:3128", "http://user:***@proxy:3128"},
        LogCase{"http://user:se?cret@proxy:3128/", "http://user:***@proxy:3128/"},
        LogCase{"http://user:a/b?c#d@e@proxy:3128", "http://user:***@proxy:3128"},
        LogCase{"user:se/cret@proxy:3128", "user:***@proxy:3128"},
        // An @ after a port cannot be told from one in a password, so the log hides it too.
        LogCase{"http://proxy:3128/a@b", "http://proxy:***@b"},
        LogCase{"https://res.example.com/files/a@b.png", "https://res.example.com/files/a@b.png"}));

} // namespace
