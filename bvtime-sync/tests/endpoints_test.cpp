/*
 * Pins down how configured endpoints become the list that is actually used. build_effective()
 * first drops endpoints that have no URL or a URL whose host is not allowed, then settles the
 * group numbers, and finally appends the built-in tier, leaving out a built-in endpoint whose host
 * a surviving endpoint already uses. The earlier tests cover the pieces this rests on: taking the
 * host out of a URL, judging it against the service hosts, and comparing the hosts of two
 * endpoints. Dropped endpoints are also checked through the exact warning they log.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bvtime_sync/endpoints.hpp"
#include "common_test_support/log_capture.hpp"

namespace bvtime_sync::endpoints {
namespace {

// All three names are loopback, which shows that the filter and the built-in tier follow the hosts
// passed in and are not tied to the production names.
const ServiceHosts kLoopback{.apex = "localhost", .further = "127.0.0.1", .fallback = "::1"};

// Leaving out the group gives an endpoint without one, which is what makes build_effective()
// number the whole list by position.
Endpoint endpoint(std::string id, std::optional<std::string> wt, std::optional<std::string> ws,
                  std::optional<std::uint32_t> group = std::nullopt, std::uint32_t weight = 1) {
    return Endpoint{
        .id = std::move(id), .wt = std::move(wt), .ws = std::move(ws), .group = group, .weight = weight};
}

std::string apex_url(std::string_view scheme, std::string_view path = "") {
    return std::string(scheme) + "://" + production_hosts().apex + std::string(path);
}

// Keeps just the id and group, so the grouping tests can compare whole lists without spelling out
// URLs and weights.
struct Summary {
    std::string id;
    std::optional<std::uint32_t> group;
    friend bool operator==(const Summary&, const Summary&) = default;
};

// Lets a failed comparison print entries as "fly@0", or "fly@-" when there is no group.
std::ostream& operator<<(std::ostream& os, const Summary& s) {
    return os << s.id << "@" << (s.group ? std::to_string(*s.group) : "-");
}

std::vector<Summary> summary(const std::vector<Endpoint>& list) {
    std::vector<Summary> out;
    for (const auto& e : list)
        out.push_back({e.id, e.group});
    return out;
}

TEST(UrlHost, TakesTheHostOutOfTheAuthority) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> host;
    };
    const Case cases[] = {
        {"https://a.example", "a.example"},
        {"wss://a.example/ws", "a.example"},
        {"wss://a.example:443/ws", "a.example"},
        {"wss://a.example?x=1", "a.example"},
        {"wss://a.example#frag", "a.example"},
        {"wss://user@a.example/ws", "a.example"},
        {"wss://user:pw@evil.example@a.example:1/ws", "a.example"},
        {"https://[::1]:4433/x", "::1"},
        {"https://[::1", "::1"},
        {"https://User@[fe80::1%25en0]", "fe80::1%25en0"},
        {"HTTPS://A.Example./", "A.Example."},
        {"x://a.example/b://c", "a.example"},
        {"https://:443/ws", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://user@/ws", std::nullopt},
        {"https://[]:1", std::nullopt},
        {"a.example/ws", std::nullopt},
        {"https:/a.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(HostAllowed, AcceptsTheApexTheFurtherHostAndOneLabelBelowTheApex) {
    const ServiceHosts& hosts = production_hosts();
    struct Case {
        std::string host;
        bool allowed;
    };
    // Letter case and trailing dots, even several, are ignored. Exactly one non-empty label may
    // stand before the apex, so "eu." passes while "a.b.", a lone "." and a glued-on "x" fail. The
    // further host matches only as a whole, without labels in front. The fallback host is refused
    // here although the built-in tier uses it, because that tier is appended after the filter.
    const Case cases[] = {
        {hosts.apex, true},
        {hosts.further, true},
        {"eu." + hosts.apex, true},
        {"EU." + hosts.apex, true},
        {"x-1." + hosts.apex + ".", true},
        {hosts.apex + "...", true},
        {"Time.Brenovalt.Example", hosts.apex == "time.brenovalt.example"},
        {"a.b." + hosts.apex, false},
        {"." + hosts.apex, false},
        {"x" + hosts.apex, false},
        {hosts.apex + ".evil.example", false},
        {"eu." + hosts.further, false},
        {hosts.fallback, false},
        {"evil.example", false},
        {"", false},
        {"...", false},
        {"localhost", false},
        {"127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_allowed(c.host), c.allowed) << c.host;
}

TEST(HostAllowed, TestHostsAllowLoopbackWithoutWideningProduction) {
    EXPECT_TRUE(host_allowed("localhost", kLoopback));
    EXPECT_TRUE(host_allowed("127.0.0.1", kLoopback));
    EXPECT_TRUE(host_allowed("a.localhost", kLoopback));
    // Passing other hosts replaces the production names instead of adding to them, so the
    // production apex is refused here.
    EXPECT_FALSE(host_allowed(production_hosts().apex, kLoopback));
    EXPECT_FALSE(host_allowed("localhost"));
    EXPECT_FALSE(host_allowed("127.0.0.1"));

    const auto list =
        build_effective({endpoint("local", "https://127.0.0.1:4433", "ws://127.0.0.1:9/ws")}, kLoopback);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].wt, "https://127.0.0.1:4433");
    EXPECT_EQ(list[1].wt, "https://::1");  // the fallback host as given
    EXPECT_EQ(list[2].ws, "wss://localhost/ws");
}

TEST(FinalTier, IsTheFallbackHostThenTheApexWithoutGroups) {
    const auto& hosts = production_hosts();
    // The groups stay empty here because their numbers depend on the list the tier is appended to;
    // build_effective() fills them in.
    const std::vector<Endpoint> expected{
        endpoint("fly", "https://" + hosts.fallback, "wss://" + hosts.fallback + "/ws", std::nullopt, 10),
        endpoint("anycast", "https://" + hosts.apex, "wss://" + hosts.apex + "/ws", std::nullopt, 10),
    };
    EXPECT_EQ(final_tier(), expected);
    // Every production host lies under the reserved example domain.
    for (const auto* host : {&hosts.apex, &hosts.further, &hosts.fallback})
        EXPECT_TRUE(host->ends_with(".example")) << *host;
}

TEST(EndpointsShareHost, ComparesEveryUrlHostByteForByte) {
    const auto a = endpoint("a", "https://one.example", "wss://two.example/ws");
    EXPECT_TRUE(endpoints_share_host(a, endpoint("b", std::nullopt, "wss://u@two.example:8/x")));
    EXPECT_TRUE(endpoints_share_host(a, endpoint("b", "https://one.example:1", std::nullopt)));
    // Letter case counts in this comparison, unlike in host_allowed(): "ONE.example" is not
    // "one.example". Port, user information and path play no part, as the two matches above show.
    EXPECT_FALSE(endpoints_share_host(a, endpoint("b", "https://ONE.example", "wss://three.example")));
    EXPECT_FALSE(endpoints_share_host(a, endpoint("b", std::nullopt, std::nullopt)));
    // URLs that yield no host never match, even when their texts are identical.
    EXPECT_FALSE(
        endpoints_share_host(endpoint("a", "no host", "https://:1"), endpoint("b", "no host", "https://:1")));
}

TEST(BuildEffective, AssignsGroupsAndAppendsTheFallbackTier) {
    const std::string eu = "eu." + production_hosts().apex;
    struct Case {
        const char* what;
        std::vector<Endpoint> list;
        std::vector<Summary> expected;
    };
    // Given groups are kept when all survivors have one, and the tier continues from the highest:
    // 5 and 2 are followed by 6 and 7. A single missing group renumbers everything from 0,
    // discarding the 5. Filtering comes first, so "bad" uses up no position. At 4294967295 the
    // count stays put; wrapping to 0 would place the tier ahead of the listed endpoint.
    const Case cases[] = {
        {"nothing configured", {}, {{"fly", 0}, {"anycast", 1}}},
        {"one endpoint on the apex host hides anycast",
         {endpoint("svc", std::nullopt, apex_url("wss", "/ws"))},
         {{"svc", 0}, {"fly", 1}}},
        {"groups all set are kept",
         {endpoint("a", "https://" + eu, std::nullopt, 5), endpoint("b", "https://" + eu, std::nullopt, 2)},
         {{"a", 5}, {"b", 2}, {"fly", 6}, {"anycast", 7}}},
        {"one group missing renumbers all",
         {endpoint("a", "https://" + eu, std::nullopt, 5), endpoint("b", "https://" + eu, std::nullopt)},
         {{"a", 0}, {"b", 1}, {"fly", 2}, {"anycast", 3}}},
        {"positions count after filtering",
         {endpoint("bad", "https://evil.example", std::nullopt, 1),
          endpoint("a", std::nullopt, "wss://" + eu, 9), endpoint("b", std::nullopt, "wss://" + eu)},
         {{"a", 0}, {"b", 1}, {"fly", 2}, {"anycast", 3}}},
        {"the largest group stays the largest",
         {endpoint("a", "https://" + eu, std::nullopt, 4294967295u)},
         {{"a", 4294967295u}, {"fly", 4294967295u}, {"anycast", 4294967295u}}},
        {"the fallback host is outside the namespace",
         {endpoint("mine", std::nullopt, "wss://" + production_hosts().fallback + "/ws", 3)},
         {{"fly", 0}, {"anycast", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(summary(build_effective(c.list)), c.expected);
    }

    // Where the fallback host lies inside the namespace, a listed endpoint on it hides "fly".
    const ServiceHosts nested{.apex = "t.example", .further = "u.example", .fallback = "f.t.example"};
    // "f.t.example" is one label below this apex, so the endpoint passes the filter. The hidden
    // "fly" uses up no number, and "anycast" directly follows group 3 with 4.
    EXPECT_EQ(summary(build_effective({endpoint("mine", std::nullopt, "wss://f.t.example/ws", 3)}, nested)),
              (std::vector<Summary>{{"mine", 3}, {"anycast", 4}}));
    // The two URLs of one endpoint can cover both built-in hosts, and then nothing is appended.
    EXPECT_EQ(summary(build_effective({endpoint("both", "https://f.t.example", "wss://t.example")}, nested)),
              (std::vector<Summary>{{"both", 0}}));
}

TEST(BuildEffective, DropsUnusableEndpointsWithOneWarningEach) {
    const std::string apex = production_hosts().apex;
    struct Case {
        Endpoint e;
        std::string warning;  // empty: kept
    };
    const Case cases[] = {
        {endpoint("none", std::nullopt, std::nullopt), "endpoint 'none' has no transport URL; skipping"},
        {endpoint("deep", "https://a.b." + apex, apex_url("wss")),
         "endpoint 'deep' WT url out of namespace (Some(\"https://a.b." + apex + "\")); skipping"},
        {endpoint("other", apex_url("https"), "wss://evil.example/ws"),
         "endpoint 'other' WS url out of namespace (Some(\"wss://evil.example/ws\")); skipping"},
        // The WebTransport URL is judged first; one bad URL drops the endpoint.
        {endpoint("both", "https://evil.example", "wss://evil.example"),
         "endpoint 'both' WT url out of namespace (Some(\"https://evil.example\")); skipping"},
        {endpoint("noscheme", apex, std::nullopt),
         "endpoint 'noscheme' WT url out of namespace (Some(\"" + apex + "\")); skipping"},
        {endpoint("noport", "https://:443", std::nullopt),
         "endpoint 'noport' WT url out of namespace (Some(\"https://:443\")); skipping"},
        {endpoint("", std::nullopt, "wss://evil.example/\"q\"\\\n"),
         "endpoint '' WS url out of namespace (Some(\"wss://evil.example/\\\"q\\\"\\\\\\n\")); skipping"},
        {endpoint("ctl", "https://evil.example/\x01\t\xc2\x85\xff", std::nullopt),
         "endpoint 'ctl' WT url out of namespace (Some(\"https://evil.example/\\u{1}\\t\\u{85}\\x{ff}\")); "
         "skipping"},
        {endpoint("", apex_url("https"), std::nullopt), ""},
        {endpoint("upper", "https://EU." + apex + "./x", std::nullopt), ""},
        {endpoint("user", "https://evil.example@" + apex, std::nullopt), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e.id);
        // Created anew for each row, so the line count covers this call alone.
        test_support::LogCapture logs;
        const auto list = build_effective({c.e});
        const auto lines = logs.lines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << logs.all_text();
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(list[0].id, c.e.id);
            EXPECT_EQ(list[0].group, 0u);
        } else {
            ASSERT_EQ(lines.size(), 1u) << logs.all_text();
            EXPECT_EQ(lines[0].level, spdlog::level::warn);
            EXPECT_EQ(lines[0].target, "bvtime_sync::endpoints");
            EXPECT_EQ(lines[0].text, c.warning);
            // Once its single endpoint is dropped, the result equals that of an empty
            // configuration.
            EXPECT_EQ(summary(list), (std::vector<Summary>{{"fly", 0}, {"anycast", 1}}));
        }
    }
}

TEST(BuildEffective, KeepsEveryFieldAndTheOrderOfTheSurvivors) {
    const std::string eu = "eu." + production_hosts().apex;
    const auto a = endpoint("a", "https://" + eu, "wss://" + eu + "/ws", 7, 3);
    const auto b = endpoint("b", std::nullopt, apex_url("wss", "/ws"), 1, 0);
    // The dropped "x" must not disturb the others: both survivors have groups, so 7 and 1 stay as
    // given, in listed order rather than sorted by group. "b" uses the apex host and hides
    // "anycast", which leaves "fly" with group 7 + 1 = 8.
    const auto list = build_effective({a, endpoint("x", "ftp://evil", std::nullopt, 0), b});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[1], b);
    EXPECT_EQ(list[2].id, "fly");
    EXPECT_EQ(list[2].group, 8u);
}

}  // namespace
}  // namespace bvtime_sync::endpoints
