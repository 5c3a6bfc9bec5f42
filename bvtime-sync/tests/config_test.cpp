/*
 * Checks the two things SyncConfig works out from its fields: the endpoint list that
 * effective_endpoints() returns, and the ranges that clamp_after_envelope() enforces. The list
 * starts with the configured endpoints that pass the host filter and ends with the built-in "fly"
 * and "anycast". Building it leaves the configuration alone, whereas clamping changes the object
 * in place.
 */
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bvtime_sync/config.hpp"
#include "common_test_support/log_capture.hpp"

namespace bvtime_sync {
namespace {

// These URLs are built from the production hosts so that a default configuration accepts them: one
// label below the apex for the first two, and the further host itself for the third.
const std::string kWt = "https://eu." + endpoints::production_hosts().apex;
const std::string kWs = "wss://eu." + endpoints::production_hosts().apex + "/ws";
const std::string kWs2 = "wss://" + endpoints::production_hosts().further + "/ws";

TEST(SyncConfigEndpoints, SingleUrlsMakeThePrimaryAndFallbackEndpoints) {
    struct Case {
        const char* what;
        std::optional<std::string> wt, ws, ws_fallback;
        bool prefer_webtransport;
        std::vector<Endpoint> head;  // before the built-in tier
    };
    // With prefer_webtransport off, the WebTransport URL is left out of the primary endpoint, and
    // if it was the sole URL there is no primary at all. The fallback has weight 50 against the
    // primary's 100 and takes the next free group: 1 behind a primary, 0 when it stands alone.
    const Case cases[] = {
        {"no URLs", std::nullopt, std::nullopt, std::nullopt, true, {}},
        {"WebSocket only", std::nullopt, kWs, std::nullopt, true, {{"primary", std::nullopt, kWs, 0, 100}}},
        {"both", kWt, kWs, std::nullopt, true, {{"primary", kWt, kWs, 0, 100}}},
        {"both, WebSocket preferred",
         kWt,
         kWs,
         std::nullopt,
         false,
         {{"primary", std::nullopt, kWs, 0, 100}}},
        {"WebTransport only, WebSocket preferred", kWt, std::nullopt, std::nullopt, false, {}},
        {"WebTransport only",
         kWt,
         std::nullopt,
         std::nullopt,
         true,
         {{"primary", kWt, std::nullopt, 0, 100}}},
        {"with a WebSocket fallback",
         kWt,
         kWs,
         kWs2,
         true,
         {{"primary", kWt, kWs, 0, 100}, {"ws-fallback", std::nullopt, kWs2, 1, 50}}},
        {"fallback alone",
         std::nullopt,
         std::nullopt,
         kWs2,
         false,
         {{"ws-fallback", std::nullopt, kWs2, 0, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncConfig config;
        config.wt_url = c.wt;
        config.ws_url = c.ws;
        config.ws_fallback_url = c.ws_fallback;
        config.prefer_webtransport = c.prefer_webtransport;
        const auto list = config.effective_endpoints();
        // The two extra entries are the built-in tier. This has to be an ASSERT, because a shorter
        // list would make the iterator range and the indexing below run past its end.
        ASSERT_EQ(list.size(), c.head.size() + 2);
        EXPECT_EQ(std::vector<Endpoint>(list.begin(), list.begin() + c.head.size()), c.head);
        EXPECT_EQ(list[c.head.size()].id, "fly");
        // The built-in tier continues the numbering: behind a primary in group 0 and a fallback in
        // group 1, "fly" gets group 2.
        EXPECT_EQ(list[c.head.size()].group, c.head.size());
        EXPECT_EQ(list.back().id, "anycast");
    }
}

TEST(SyncConfigEndpoints, AListedEndpointReplacesTheSingleUrls) {
    SyncConfig config;
    config.wt_url = kWt;
    config.ws_url = kWs;
    // "svc" has no group, so it is numbered by position and comes out with 0. "gone" has a host
    // outside the allowed names and is dropped with one log line. No "primary" appears, although
    // both single URLs are set.
    config.endpoints = {{"svc", std::nullopt, kWs2, std::nullopt, 7},
                        {"gone", "https://evil.example", {}, 0, 1}};
    test_support::LogCapture logs;
    const auto list = config.effective_endpoints();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Endpoint{"svc", std::nullopt, kWs2, 0, 7}));
    EXPECT_EQ(list[1].id, "fly");
    EXPECT_EQ(list[2].id, "anycast");
    EXPECT_EQ(logs.lines().size(), 1u);
    // The configuration itself is left as it was.
    EXPECT_EQ(config.endpoints[0].group, std::nullopt);
    EXPECT_EQ(config.endpoints.size(), 2u);
}

TEST(SyncConfigEndpoints, FollowsTheConfiguredServiceHosts) {
    SyncConfig config;
    config.hosts = {.apex = "localhost", .further = "127.0.0.1", .fallback = "127.0.0.2"};
    config.ws_url = "ws://127.0.0.1:9000/ws";
    const auto list = config.effective_endpoints();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ws, "ws://127.0.0.1:9000/ws");
    EXPECT_EQ(list[1].ws, "wss://127.0.0.2/ws");
    EXPECT_EQ(list[2].ws, "wss://localhost/ws");

    // A default configuration keeps the production hosts.
    SyncConfig production;
    // The same URL that was accepted above is refused here, leaving the two built-in endpoints and
    // one log line.
    production.ws_url = "ws://127.0.0.1:9000/ws";
    test_support::LogCapture logs;
    EXPECT_EQ(production.effective_endpoints().size(), 2u);
    EXPECT_EQ(logs.lines().size(), 1u);
}

// The fields the clamps touch, in the order they are clamped.
constexpr std::uint64_t SyncConfig::*kClamped[] = {
    &SyncConfig::calibration_round_gap_ms, &SyncConfig::calibration_backoff_max_ms,
    &SyncConfig::monitoring_interval_ms,   &SyncConfig::ping_timeout_ms,
    &SyncConfig::connect_timeout_ms,       &SyncConfig::pings_per_round_wt,
    &SyncConfig::pings_per_round_ws,       &SyncConfig::connect_stagger_ms,
};
using Clamped = std::array<std::uint64_t, std::size(kClamped)>;

TEST(SyncConfigClamps, BringEnvelopeValuesIntoRange) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        Clamped before, after;
    };
    // The lower bound of the backoff cap is the round gap after its own clamp, so the gap has to
    // be clamped first. In the third row the gap falls from 20000 to 5000 and the cap of 100 rises
    // to 5000, not to 20000. The all-zero and all-maximum rows show the outer limits of the eight
    // fields.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, {10, 10, 1000, 250, 1000, 1, 1, 50}},
        {{5, 2, 100000, 5000, 3000, 10, 2, 400}, {10, 10, 60000, 5000, 3000, 10, 2, 400}},
        {{20000, 100, 999, 30001, 15001, 33, 32, 5001}, {5000, 5000, 1000, 30000, 15000, 32, 32, 5000}},
        {{300, 200, 1000, 250, 1000, 1, 1, 50}, {300, 300, 1000, 250, 1000, 1, 1, 50}},
        {{5000, 40000, 60000, 30000, 15000, 32, 1, 5000}, {5000, 30000, 60000, 30000, 15000, 32, 1, 5000}},
        {{kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax}, {5000, 30000, 60000, 30000, 15000, 32, 32, 5000}},
    };
    for (const auto& c : cases) {
        SyncConfig config;
        config.offset_alpha = 7.0;  // clamped where it is used, not here
        // Zero in this field and the next has to survive, since the clamps do not cover them.
        config.reconnect_backoff_max_ms = 0;
        config.freq_min_samples = 0;
        for (std::size_t i = 0; i < c.before.size(); ++i)
            config.*kClamped[i] = c.before[i];
        // Copied after the inputs are set and then changed in the clamped fields alone, so
        // comparing whole objects also catches a clamp that touches some other field.
        SyncConfig expected = config;
        for (std::size_t i = 0; i < c.after.size(); ++i)
            expected.*kClamped[i] = c.after[i];

        config.clamp_after_envelope();
        EXPECT_EQ(config, expected) << testing::PrintToString(c.before);
    }

    // The built-in defaults already lie in every range.
    SyncConfig defaults;
    SyncConfig clamped = defaults;
    clamped.clamp_after_envelope();
    EXPECT_EQ(clamped, defaults);
}

}  // namespace
}  // namespace bvtime_sync
