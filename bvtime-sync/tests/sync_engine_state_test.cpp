// The engine's value before it runs, its accessors, statistics, jitter
// draws, the pending-configuration slot and the materiality test.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "sync_test_support/engine_sim.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::EndpointStat;
using bvtime_sync::EnginePhase;
using bvtime_sync::PendingConfig;
using test_support::EngineSim;

// The engine is built but never started, so these are its initial values. Optional fields stay
// empty until measured, while an unknown frequency quality reads as infinity: no finite error
// bound can be claimed yet.
TEST(SyncEngineStateTest, AFreshEngineReportsNothingKnown) {
    EngineSim sim({}, test_support::sim_config({test_support::sim_endpoint("a", 0)}));
    const auto update = sim.engine->current_update();
    EXPECT_EQ(update.offset_ms, 0.0);
    EXPECT_EQ(update.last_rtt_ms, 0.0);
    EXPECT_EQ(update.srtt_ms, 0.0);
    EXPECT_FALSE(update.min_rtt_ms.has_value());
    EXPECT_FALSE(update.rtt_floor_ms.has_value());
    EXPECT_EQ(update.freq_ppm, 0.0);
    EXPECT_TRUE(std::isinf(update.freq_quality_ppm));
    EXPECT_FALSE(update.fit_freq_ppm.has_value());
    EXPECT_FALSE(update.fit_se_ppm.has_value());
    EXPECT_EQ(update.region, "???");
    EXPECT_EQ(update.samples, 0u);
    EXPECT_EQ(update.wall_steps, 0u);
    EXPECT_FALSE(update.locked);
    EXPECT_FALSE(update.disciplined);
    EXPECT_FALSE(update.freq_from_seed);
    EXPECT_EQ(update.phase, EnginePhase::Idle);
    EXPECT_FALSE(sim.engine->active_endpoint_id().has_value());
    EXPECT_FALSE(sim.engine->clock().has_anchor());

    // The seed's figures are a thousand times finer than the reported ppm: 12'000 reads back as
    // 12.0 and 800 as 0.8. A seed alone makes the engine disciplined, without a single sample;
    // freq_from_seed is what tells the two origins apart.
    sim.engine->set_frequency_seed({12'000.0, 800.0});
    const auto seeded = sim.engine->current_update();
    EXPECT_DOUBLE_EQ(seeded.freq_ppm, 12.0);
    EXPECT_DOUBLE_EQ(seeded.freq_quality_ppm, 0.8);
    EXPECT_TRUE(seeded.disciplined);
    EXPECT_TRUE(seeded.freq_from_seed);
}

TEST(SyncEngineStateTest, AnUpdateCarriesWhatTheRoundsMeasured) {
    const auto endpoint = test_support::sim_endpoint("a", 0);
    EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
    sim.serve(endpoint);
    sim.start();
    // The third update is the one wanted: the lock gives the first and each of two monitoring
    // rounds gives another. Waiting for more would change the exact sample count checked below.
    ASSERT_TRUE(sim.run_until([&] { return sim.updates.size() >= 3; }, 10s));
    const auto update = sim.updates.back();
    // A tolerance of 1e-6 ms is one nanosecond, which leaves room for floating-point rounding but
    // not for a real measuring error.
    EXPECT_NEAR(update.offset_ms, 37.2, 1e-6);
    EXPECT_NEAR(update.last_rtt_ms, 10.0, 1e-6);  // the service's 20 µs is not round trip
    EXPECT_NEAR(update.srtt_ms, 10.0, 1e-6);
    EXPECT_NEAR(update.min_rtt_ms.value(), 10.0, 1e-6);
    EXPECT_NEAR(update.rtt_floor_ms.value(), 10.0, 1e-6);
    EXPECT_EQ(update.region, "sim");
    EXPECT_EQ(update.samples, 35u);  // 15 to the lock, then two rounds of 10
    EXPECT_TRUE(update.locked);
    EXPECT_EQ(update.phase, EnginePhase::Monitoring);
}

TEST(SyncEngineStateTest, TheRegionIsTheBytesUpToTheFirstZeroDecodedLossily) {
    struct Case {
        bvtime_protocol::Region bytes;
        std::string text;
    };
    // "fra" fills the array with no zero, so decoding must also stop at its end. The byte 0xFF is
    // invalid in UTF-8 and becomes U+FFFD, encoded EF BF BD. That literal is split in two because
    // "ab" would otherwise be read as further hex digits of the last escape.
    const Case cases[] = {
        {{'a', 'b', 0}, "ab"},
        {{0, 'x', 'y'}, ""},
        {{0xFF, 'a', 'b'},
         "\xEF\xBF\xBD"
         "ab"},
        {{'f', 'r', 'a'}, "fra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto endpoint = test_support::sim_endpoint("a", 0);
        EngineSim sim(test_support::clean_sim_path(), test_support::sim_config({endpoint}));
        sim.serve(endpoint).region = c.bytes;
        sim.start();
        // The region arrives with the server's replies, so one logged sample is enough; no lock is
        // needed.
        ASSERT_TRUE(sim.run_until([&] { return !sim.engine->sample_log().empty(); }, 5s));
        EXPECT_EQ(sim.engine->region_str(), c.text);
    }
}

TEST(SyncEngineStateTest, EndpointScoresStayWithinPlusMinusHundred) {
    struct Case {
        std::int32_t from;
        void (EndpointStat::*charge)();
        std::int32_t to;
    };
    // Each step is paired with the limit it could cross: a connect adds 1, a failed one takes 2, a
    // lock adds 3 and a dead round takes 1. So 98 + 3 = 101 is held at 100, and -99 - 2 = -101 at
    // -100.
    const Case cases[] = {
        {0, &EndpointStat::note_connect, 1},          {100, &EndpointStat::note_connect, 100},
        {0, &EndpointStat::note_connect_failure, -2}, {-99, &EndpointStat::note_connect_failure, -100},
        {98, &EndpointStat::note_lock, 100},          {0, &EndpointStat::note_lock, 3},
        {0, &EndpointStat::note_dead_round, -1},      {-100, &EndpointStat::note_dead_round, -100},
    };
    for (const auto& c : cases) {
        EndpointStat stat{c.from};
        (stat.*c.charge)();
        EXPECT_EQ(stat.score, c.to) << "from " << c.from;
    }
}

TEST(SyncEngineStateTest, JitterDrawsAreWholeMillisecondsWithinTheirBoundAndDifferBetweenEngines) {
    auto engine_with = [](std::uint64_t seed, std::uint64_t max_ms, test_support::VirtualClock& clock) {
        auto sim = std::make_shared<test_support::SimService>(clock, test_support::SimPath{});
        sim->set_jitter_seed(seed);
        auto config = test_support::sim_config({test_support::sim_endpoint("a", 0)});
        // Both bounds get the same value so that the two kinds of draw can be compared directly in
        // the loop.
        config.rerace_jitter_max_ms = max_ms;
        config.upgrade_first_jitter_max_ms = max_ms;
        return std::make_unique<bvtime_sync::SyncEngine>(config, sim);
    };
    test_support::VirtualClock clock(1'000'000'000, 1'000'000'000);
    // A bound of zero turns jitter off and must be a valid input, whatever the seed.
    const auto none = engine_with(7, 0, clock);
    EXPECT_EQ(none->rerace_jitter(), 0ms);
    EXPECT_EQ(none->upgrade_first_jitter(), 0ms);

    // The two engines share a clock and a bound, so only the seed can make their draws differ.
    const auto first = engine_with(7, 10000, clock);
    const auto second = engine_with(8, 10000, clock);
    std::set<std::int64_t> seen;
    int engines_differ = 0;
    for (int i = 0; i < 200; ++i) {
        // A draw follows from the seed and the clock reading, so time has to move between passes
        // or every pass would repeat the same value.
        clock.source()->advance_ns(1'234'567);
        const auto a = first->rerace_jitter(), b = second->rerace_jitter();
        EXPECT_GE(a.count(), 0);
        // The bound itself is a permitted draw.
        EXPECT_LE(a.count(), 10000);
        EXPECT_EQ(first->upgrade_first_jitter(), a);  // one draw rule, one clock reading
        seen.insert(a.count());
        engines_differ += a != b;
    }
    // 200 even draws from 10001 values would repeat only about twice, so 150 distinct ones is a
    // loose limit that still catches a draw stuck on a few values.
    EXPECT_GT(seen.size(), 150u);
    // Up to 9 of the 200 pairs may coincide by chance.
    EXPECT_GT(engines_differ, 190);
}

TEST(SyncEngineStateTest, ThePendingSlotKeepsOnlyTheNewestTextUntilTaken) {
    PendingConfig slot;
    // A copy is another handle to the same slot, not a snapshot. Even a const copy can set a text,
    // and the original sees it.
    const PendingConfig same_slot = slot;
    EXPECT_FALSE(slot.is_pending());
    slot.set("first");
    same_slot.set("second");
    EXPECT_EQ(slot.peek(), "second");
    EXPECT_TRUE(slot.is_pending());
    // A handed-over text is removed only while it is still the newest.
    slot.take_if_eq("first");
    // "second" replaced "first" in the meantime, so the stale removal does nothing. Otherwise a
    // reader finishing with an old text would discard a newer one it had never seen.
    EXPECT_EQ(slot.peek(), "second");
    slot.take_if_eq("second");
    EXPECT_FALSE(slot.is_pending());
    slot.set("third");
    EXPECT_EQ(slot.take(), "third");
    // Taking through one handle empties the slot for the other as well.
    EXPECT_FALSE(same_slot.peek().has_value());
}

TEST(SyncEngineStateTest, ATextThatIsNotAnEnvelopeIsLoggedAndDropped) {
    test_support::LogCapture capture;
    EngineSim sim({}, test_support::sim_config({test_support::sim_endpoint("a", 0)}));
    const auto endpoints_before = sim.engine->endpoints();
    sim.engine->pending().set("not json");
    // False means nothing was applied. The text is used up all the same, so a malformed one is not
    // parsed again on each later call.
    EXPECT_FALSE(sim.engine->apply_pending_config());
    EXPECT_FALSE(sim.engine->pending().is_pending());
    EXPECT_EQ(sim.engine->endpoints(), endpoints_before);
    const std::string log = capture.all_text();
    // This line is logged even for a text that is then dropped, so on its own it does not prove
    // that the endpoint list changed.
    EXPECT_NE(
        log.find(
            "info bvtime_sync::sync: applying pending config envelope (endpoint list + profile rebuilt)"),
        std::string::npos);
    // Only the prefix is matched; the parser's own message follows it.
    EXPECT_NE(log.find("warning bvtime_sync::sync: ignoring unparseable config envelope: "),
              std::string::npos)
        << log;
}

TEST(SyncEngineStateTest, AFreshConfigurationIsMaterialWhenItDropsOrOutranksTheEndpointInUse) {
    struct Case {
        const char* name;
        std::vector<bvtime_sync::Endpoint> fresh;
        std::optional<std::string> in_use;
        bool material;
    };
    // The number given to each endpoint is its group, and the lower one ranks better. With "a" in
    // use in group 1, a "b" in group 0 makes the change material; with "a" in group 0, an added
    // "b" in group 1 does not. With nothing in use there is nothing to drop or outrank.
    const Case cases[] = {
        {"nothing in use", {test_support::sim_endpoint("b", 0)}, std::nullopt, false},
        {"in use is gone", {test_support::sim_endpoint("b", 0)}, "a", true},
        {"a better group appears",
         {test_support::sim_endpoint("b", 0), test_support::sim_endpoint("a", 1)},
         "a",
         true},
        {"still in the best group",
         {test_support::sim_endpoint("a", 0), test_support::sim_endpoint("b", 1)},
         "a",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bvtime_sync::fresh_config_is_material(test_support::sim_config(c.fresh), c.in_use),
                  c.material);
    }
}

}  // namespace
