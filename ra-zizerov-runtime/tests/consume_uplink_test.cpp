/*
 * Checks the messages an uplink produces from input events, a scripted clock and a configuration,
 * and the state it keeps between them. Events go in through forward, which either returns a
 * message or holds the start; reassert later retries a held start from the engine's anchor, and
 * heartbeat reports the current state. Sequence numbers, the active timeline and the held flags
 * live in the uplink, so the order of calls within a test matters, and table tests build a fresh
 * uplink for each row.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/consume/uplink.hpp"
#include "consume_test_support.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using bv_gateway_core::ClockLockState;
using bv_gateway_core::MappingMode;
using bv_gateway_core::MediaMapping;
using bv_gateway_runtime::consume::ConsumeConfig;
using bv_gateway_runtime::consume::Outgoing;
using bv_gateway_runtime::consume::Uplink;
using consume_test::correction;
using consume_test::loss;
using consume_test::new_lock;

// Non-finite inputs have no JSON number, so the tests feed them in to see which finite value goes
// out instead.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text with the connection's random connector session id replaced by "S".
std::string golden(const std::optional<Outgoing>& outgoing, const Uplink& uplink) {
    // A text that is not JSON, so a missing message fails the comparison visibly instead of
    // throwing.
    if (!outgoing) return "(nothing)";
    std::string text = outgoing->text;
    const auto& id = uplink.connector_session_id();
    // The id occurs more than once in a start message, on its own and inside the timeline instance
    // id, so all occurrences are replaced: "mtc-<id>-1" becomes "mtc-S-1". The id must not be
    // empty, or find would match at the same place again and the loop would not end.
    for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at))
        text.replace(at, id.size(), "S");
    return text;
}

// No message becomes a null JSON value, so check for a message first where its absence is a valid
// outcome.
nlohmann::json parsed(const std::optional<Outgoing>& outgoing) {
    return outgoing ? nlohmann::json::parse(outgoing->text) : nlohmann::json();
}

// Every test starts with media id " film " and an offset of 1000 ms, a locked clock at 10,000 ms
// and an engine that lock_engine_at has not yet touched. The members are built in order of
// declaration, so config must stay above uplink, which is constructed from it.
class UplinkMessages : public ::testing::Test {
protected:
    ConsumeConfig config = consume_test::config_with(" film ", 1000.0);
    consume_test::ScriptedClock clock;
    bv_gateway_runtime::SharedInputEngine engine = consume_test::mtc_engine();
    Uplink uplink{config, std::nullopt};

    // Writes the lock and its anchor straight into the engine, because forward is handed events
    // directly and these tests never run the engine. Only reassert is given the engine, so only
    // tests that call it need this. The lock is held until the function returns.
    void lock_engine_at(double position_ms, double ref_ms) {
        auto held = engine->lock();
        held->phase = bv_gateway_core::InputLockPhase::Locked{};
        held->anchor_position_ms = position_ms;
        held->anchor_ref_ms = ref_ms;
    }
};

// One uplink sends all five messages, so the sequence numbers run from 1 to 5 and each step
// depends on the one before. The whole text is compared, so a key that is added, dropped or
// renamed shows up here.
TEST_F(UplinkMessages, GoldenSessionStartStartUpdateStopAndHeartbeat) {
    // Both out-of-range values are capped on the wire: the infinite frequency uncertainty becomes
    // 1e9 ppm and the sync age of 3,000,000,000 becomes 1,000,000,000. A degraded clock with an
    // uncertainty of 2.5 ms is still good enough to send a start.
    clock.quality = {2.5, kInf, 3'000'000'000ull, ClockLockState::Degraded};
    EXPECT_EQ(
        golden(uplink.session_start(config, clock), uplink),
        R"({"capabilities":["commanded_media_mapping"],"connector_generation":7,"connector_id":"connector-1",)"
        R"("connector_session_id":"S","display_id":"display-1","schema":1,"source":{"kind":"timecode_receiver",)"
        R"("system":"ra-zizerov"},"source_clock":{"freq_uncertainty_ppm":1000000000.0,"last_sync_age_ms":1000000000,)"
        R"("lock_state":"degraded","offset_uncertainty_ms":2.5},"source_observation_seq":1,)"
        R"("type":"source_session_start"})");

    // Halves round away from zero.
    EXPECT_EQ(
        golden(uplink.forward(new_lock(3500.5, 20'000.5), config, clock), uplink),
        R"({"connector_generation":7,"connector_id":"connector-1","connector_session_id":"S",)"
        R"("display_id":"display-1","media":{"media_id":"film"},"reason":"media_change","schema":1,)"
        R"("source":{"kind":"timecode_receiver","system":"ra-zizerov"},)"
        R"("source_clock":{"freq_uncertainty_ppm":1000000000.0,"last_sync_age_ms":1000000000,)"
        R"("lock_state":"degraded","offset_uncertainty_ms":2.5},"source_observation_seq":2,)"
        R"("source_observed_at_brenovalt_reference_time_ms":20001,)"
        R"("source_quality":{"jitter_rms_ms":0.0,"rate_error_ppm":1000000000.0,"source_lock_state":"degraded",)"
        R"("source_uncertainty_ms":2.5},"source_timeline_instance_id":"mtc-S-1","timeline_kind":"item_relative",)"
        R"("timeline_position_ms":2501,"timeline_rate":1.0,"type":"source_timeline_start"})");

    // The position is the timecode less the offset, 4000 - 1000 = 3000, and 20,500.4 rounds down
    // to 20500. The NaN sigma goes out as a jitter of 0.0. An update keeps the instance id of the
    // start and carries neither the media nor the connector id.
    EXPECT_EQ(
        golden(uplink.forward(correction(4000.0, 20'500.4, kNaN), config, clock), uplink),
        R"({"connector_generation":7,"connector_session_id":"S","display_id":"display-1",)"
        R"("reason":"position_residual_threshold","schema":1,)"
        R"("source_clock":{"freq_uncertainty_ppm":1000000000.0,"last_sync_age_ms":1000000000,)"
        R"("lock_state":"degraded","offset_uncertainty_ms":2.5},"source_observation_seq":3,)"
        R"("source_observed_at_brenovalt_reference_time_ms":20500,)"
        R"("source_quality":{"jitter_rms_ms":0.0,"rate_error_ppm":1000000000.0,"source_lock_state":"degraded",)"
        R"("source_uncertainty_ms":2.5},"source_timeline_instance_id":"mtc-S-1",)"
        R"("timeline_position_ms":3000,"timeline_rate":1.0,"type":"source_timeline_update"})");

    // The stop names no timeline instance and carries no clock or quality, but it still takes the
    // next sequence number.
    EXPECT_EQ(
        golden(uplink.forward(loss(), config, clock), uplink),
        R"({"connector_generation":7,"connector_session_id":"S","display_id":"display-1",)"
        R"("reason":"source_lost","schema":1,"source_observation_seq":4,"type":"source_timeline_stop"})");

    // The heartbeat reads the clock when it is built, so it shows the new quality, while the stop
    // from the loss above is still asserted in it.
    clock.quality = {0.0, 0.0, 0, ClockLockState::Locked};
    EXPECT_EQ(
        golden(uplink.heartbeat(config, clock), uplink),
        R"({"asserted_stop":{"reason":"source_lost"},"connector_generation":7,"connector_session_id":"S",)"
        R"("display_id":"display-1","schema":1,"source_clock":{"freq_uncertainty_ppm":0.0,)"
        R"("last_sync_age_ms":0,"lock_state":"locked","offset_uncertainty_ms":0.0},)"
        R"("source_observation_seq":5,"type":"source_heartbeat"})");
}

TEST_F(UplinkMessages, TimesAndPositionsAreClampedAtZero) {
    // Without an offset the positions in the table reach the wire unshifted, and position 0.0
    // counts as the media start, not as before it, so a start is sent.
    config.timecode_offset_ms = 0.0;
    struct Case {
        double ref_ms;
        double position_ms;
        std::uint64_t wire_ref;
        std::uint64_t wire_position;
    };
    const std::vector<Case> cases{{-0.4, 0.0, 0, 0},
                                  {kNaN, 0.4, 0, 0},
                                  {-1e300, 0.5, 0, 1},
                                  {2.5, 1.49, 3, 1},
                                  {1e30, 7.0, UINT64_MAX, 7}};
    for (const auto& c : cases) {
        Uplink fresh(config, std::nullopt);
        const auto message = parsed(fresh.forward(new_lock(c.position_ms, c.ref_ms), config, clock));
        EXPECT_EQ(message["source_observed_at_brenovalt_reference_time_ms"], c.wire_ref) << c.ref_ms;
        EXPECT_EQ(message["timeline_position_ms"], c.wire_position) << c.position_ms;
    }
    // Unknown uncertainty is reported as the worst value, 1e9, for NaN and infinity alike, whereas
    // a jitter that is not finite is reported as 0.0.
    EXPECT_EQ(bv_gateway_runtime::consume::source_quality_json({kNaN, kInf, 0, ClockLockState::Lost}, kInf),
              nlohmann::json({{"source_lock_state", "lost"},
                              {"source_uncertainty_ms", 1e9},
                              {"rate_error_ppm", 1e9},
                              {"jitter_rms_ms", 0.0}}));
}

// Only cloud and suspended mappings appear in the heartbeat. A cloud mapping shows its own offset
// and trimmed media id; a suspended one shows the configured values, so its "ignored" and 9 give
// way to "film" and 1000.
TEST_F(UplinkMessages, HeartbeatShowsTheAppliedMapping) {
    // The mappings below say "24" or nothing, yet the heartbeat is expected to say "25": the
    // reported rate comes from the configuration and not from the mapping.
    config.session_rate = brenovalt_mtc::FrameRate::Fps25;
    struct Case {
        const char* name;
        std::optional<MediaMapping> mapping;
        nlohmann::json expected;  // null: no "applied_media_mapping"
    };
    const std::vector<Case> cases{
        {"none", std::nullopt, nullptr},
        {"local", MediaMapping{3, MappingMode::Local, "x", 5, "24", std::nullopt}, nullptr},
        {"cloud",
         MediaMapping{4, MappingMode::Cloud, " clip ", 2500, "24", std::nullopt},
         {{"mapping_seq", 4},
          {"mode", "cloud"},
          {"timecode_offset_ms", 2500},
          {"media_id", "clip"},
          {"frame_rate", "25"}}},
        {"suspended",
         MediaMapping{5, MappingMode::Suspended, "ignored", 9, std::nullopt, std::nullopt},
         {{"mapping_seq", 5},
          {"mode", "suspended"},
          {"timecode_offset_ms", 1000},
          {"media_id", "film"},
          {"frame_rate", "25"}}},
    };
    for (const auto& c : cases) {
        Uplink fresh(config, c.mapping);
        const auto heartbeat = parsed(fresh.heartbeat(config, clock));
        if (c.expected.is_null()) {
            EXPECT_FALSE(heartbeat.contains("applied_media_mapping")) << c.name;
        } else {
            EXPECT_EQ(heartbeat["applied_media_mapping"], c.expected) << c.name;
        }
    }

    // With neither a rate nor a media id configured, both keys are left out of the object instead
    // of being sent as null. The uplink is built after the resets so that it starts from the
    // changed configuration.
    config.session_rate.reset();
    config.local_media_id.reset();
    Uplink undeclared(config, MediaMapping{6, MappingMode::Suspended, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt});
    EXPECT_EQ(parsed(undeclared.heartbeat(config, clock))["applied_media_mapping"],
              nlohmann::json({{"mapping_seq", 6}, {"mode", "suspended"}, {"timecode_offset_ms", 1000}}));
}

// The session start takes 1 and the heartbeat 2. The held lock and the loss with nothing active
// send nothing and must not use up a number, so the next start gets 3 and the sequence has no gap.
TEST_F(UplinkMessages, SequenceNumbersCountOnlyWhatIsSent) {
    (void)uplink.session_start(config, clock);
    EXPECT_EQ(parsed(uplink.heartbeat(config, clock))["source_observation_seq"], 2);
    clock.quality.lock_state = ClockLockState::Acquiring;
    EXPECT_FALSE(uplink.forward(new_lock(5000.0, 100.0), config, clock)) << "held";
    EXPECT_FALSE(uplink.forward(loss(), config, clock)) << "nothing active";
    clock.quality.lock_state = ClockLockState::Locked;
    EXPECT_EQ(parsed(uplink.forward(new_lock(5000.0, 100.0), config, clock))["source_observation_seq"], 3);
}

// The timeline state table, one row per case, starting from a fresh
// connection (optionally with a timeline already active).
TEST_F(UplinkMessages, TimelineStateTable) {
    test_support::LogCapture log;
    // Offset 1000 ms throughout.
    struct Row {
        // Only the message of the last event is checked, together with the flags left after it. A
        // null log_line means that the events must log nothing at all.
        const char* name;
        bool active_before;
        std::vector<bv_gateway_core::InputEvent> events;
        ClockLockState lock_state;
        double uncertainty_ms;
        const char* last_type;  // "" when the last event sends nothing
        const char* last_reason;
        bool pending_after;
        bool discontinuity_after;
        const char* log_line;
    };
    // With the offset of 1000, a lock at 1500 is 500 ms into the media and can be sent, while one
    // at 700.4 is 299.6 ms early and logged as 300. Clock quality holds a start too: an
    // uncertainty of 40 passes, while 60 and NaN do not. A held new lock sets the discontinuity
    // flag only if a timeline was active; a held correction does not set it. A correction with no
    // timeline sends nothing and logs nothing, but leaves a start pending.
    const std::vector<Row> rows{
        {"new lock, sendable",
         false,
         {new_lock(1500, 50)},
         ClockLockState::Locked,
         40,
         "source_timeline_start",
         "media_change",
         false,
         false,
         nullptr},
        {"new lock before media start",
         false,
         {new_lock(700.4, 50)},
         ClockLockState::Locked,
         0,
         "",
         "",
         true,
         false,
         "locked 300 ms before media start — holding"},
        {"new lock, clock acquiring",
         false,
         {new_lock(1500, 50)},
         ClockLockState::Acquiring,
         0,
         "",
         "",
         true,
         false,
         "anchor suppressed: gateway clock not anchor-worthy yet"},
        {"new lock, uncertainty 60 ms",
         false,
         {new_lock(1500, 50)},
         ClockLockState::Degraded,
         60,
         "",
         "",
         true,
         false,
         "anchor suppressed: gateway clock not anchor-worthy yet"},
        {"new lock, uncertainty NaN",
         false,
         {new_lock(1500, 50)},
         ClockLockState::Locked,
         kNaN,
         "",
         "",
         true,
         false,
         "anchor suppressed: gateway clock not anchor-worthy yet"},
        {"held new lock while active",
         true,
         {new_lock(1500, 50)},
         ClockLockState::Lost,
         0,
         "",
         "",
         true,
         true,
         "anchor suppressed: gateway clock not anchor-worthy yet"},
        {"held correction while active",
         true,
         {correction(1500, 50, 1)},
         ClockLockState::Lost,
         0,
         "",
         "",
         true,
         false,
         "anchor suppressed: gateway clock not anchor-worthy yet"},
        {"second new lock",
         true,
         {new_lock(1500, 50)},
         ClockLockState::Locked,
         0,
         "source_timeline_start",
         "hard_discontinuity",
         false,
         false,
         nullptr},
        {"correction while active",
         true,
         {correction(1500, 50, 2)},
         ClockLockState::Locked,
         0,
         "source_timeline_update",
         "position_residual_threshold",
         false,
         false,
         nullptr},
        {"correction without a timeline",
         false,
         {correction(1500, 50, 2)},
         ClockLockState::Locked,
         0,
         "",
         "",
         true,
         false,
         nullptr},
        {"loss while active",
         true,
         {loss()},
         ClockLockState::Locked,
         0,
         "source_timeline_stop",
         "source_lost",
         false,
         false,
         nullptr},
        {"loss with nothing active clears the held start",
         false,
         {new_lock(500, 50), loss()},
         ClockLockState::Locked,
         0,
         "",
         "",
         false,
         false,
         "locked 500 ms before media start — holding"},
    };
    for (const auto& row : rows) {
        Uplink fresh(config, std::nullopt);
        if (row.active_before) {
            // This needs a good clock to be sent, which is why the row's own quality is set only
            // afterwards.
            ASSERT_TRUE(fresh.forward(new_lock(2000, 10), config, clock));
        }
        clock.quality.lock_state = row.lock_state;
        clock.quality.offset_uncertainty_ms = row.uncertainty_ms;
        // Counted after the setup, so that only lines logged by the row's events are compared.
        const auto lines_before = log.lines().size();
        std::optional<Outgoing> last;
        for (const auto& event : row.events)
            last = fresh.forward(event, config, clock);
        // Restores the good clock for the next row, whose setup may have to send a start.
        clock.quality = {0.0, 0.0, 0, ClockLockState::Locked};

        const auto message = parsed(last);
        if (*row.last_type == '\0') {
            EXPECT_FALSE(last.has_value()) << row.name;
        } else {
            EXPECT_EQ(message["type"], row.last_type) << row.name;
            EXPECT_EQ(message["reason"], row.last_reason) << row.name;
        }
        EXPECT_EQ(fresh.pending_start(), row.pending_after) << row.name;
        EXPECT_EQ(fresh.pending_discontinuity(), row.discontinuity_after) << row.name;
        const auto lines = log.lines();
        if (row.log_line) {
            // Must be an ASSERT, since lines.back() on an empty list would be undefined behaviour.
            ASSERT_GT(lines.size(), lines_before) << row.name;
            EXPECT_EQ(lines.back().text, row.log_line) << row.name;
        } else {
            EXPECT_EQ(lines.size(), lines_before) << row.name;
        }
    }
}

// No stop is sent between the two locks: the second start replaces the active timeline, and the
// count at the end of the instance id goes from 1 to 2.
TEST_F(UplinkMessages, SecondLockMintsTheNextInstance) {
    ASSERT_TRUE(uplink.forward(new_lock(2000, 10), config, clock));
    const auto second = parsed(uplink.forward(new_lock(9000, 20), config, clock));
    EXPECT_EQ(second["source_timeline_instance_id"], "mtc-" + uplink.connector_session_id() + "-2");
    EXPECT_EQ(second["reason"], "hard_discontinuity");
}

// The retry carries the engine's anchor forward to the current time. At 10,200 the timecode is
// 1200 + 200 = 1400, still 100 ms before the offset of 1500. At 10,300 it is exactly 1500, so the
// start goes out with position 0.
TEST_F(UplinkMessages, HeldStartIsRetriedFromTheEngine) {
    // Locked 1200 ms into the timecode with an offset of 1500: held 300 ms.
    config.timecode_offset_ms = 1500.0;
    EXPECT_FALSE(uplink.forward(new_lock(1200, 10'000), config, clock));
    lock_engine_at(1200, 10'000);
    clock.now = 10'200.0;
    EXPECT_FALSE(uplink.reassert(std::nullopt, config, engine, clock)) << "still before the media start";
    EXPECT_TRUE(uplink.pending_start());
    clock.now = 10'300.0;
    const auto start = parsed(uplink.reassert(std::nullopt, config, engine, clock));
    EXPECT_EQ(start["reason"], "media_change");
    EXPECT_EQ(start["timeline_position_ms"], 0);
    // The observation time is the moment of the retry, not the anchor's 10,000, because the
    // position was worked out for that moment.
    EXPECT_EQ(start["source_observed_at_brenovalt_reference_time_ms"], 10'300);
    EXPECT_FALSE(uplink.pending_start());
}

// Goes through both ways a start can become pending while a timeline is active. After a held
// correction the retry is a start with reason media_change; after a held new lock the remembered
// discontinuity makes the reason hard_discontinuity.
TEST_F(UplinkMessages, ReassertAfterHeldCorrectionAndHeldLock) {
    lock_engine_at(5000, 10'000);
    ASSERT_TRUE(uplink.forward(new_lock(5000, 10'000), config, clock));
    clock.quality.lock_state = ClockLockState::Acquiring;
    // Its sigma of 3.0 is remembered although nothing is sent, and turns up as the jitter of the
    // restart below.
    EXPECT_FALSE(uplink.forward(correction(5100, 10'100, 3.0), config, clock));
    clock.quality.lock_state = ClockLockState::Locked;
    auto restart = parsed(uplink.reassert(std::nullopt, config, engine, clock));
    EXPECT_EQ(restart["type"], "source_timeline_start") << "a held correction is never sent as an update";
    EXPECT_EQ(restart["reason"], "media_change");
    EXPECT_EQ(restart["source_quality"]["jitter_rms_ms"], 3.0) << "the last locked event's sigma";

    clock.quality.lock_state = ClockLockState::Acquiring;
    EXPECT_FALSE(uplink.forward(new_lock(5100, 10'100), config, clock));
    clock.quality.lock_state = ClockLockState::Locked;
    EXPECT_EQ(parsed(uplink.reassert(std::nullopt, config, engine, clock))["reason"], "hard_discontinuity");
}

// The engine was never locked here, so the retry has no anchor to start from and gives up the held
// start instead of keeping it for later.
TEST_F(UplinkMessages, ReassertWithoutALockClearsTheHeldStart) {
    clock.quality.lock_state = ClockLockState::Acquiring;
    EXPECT_FALSE(uplink.forward(new_lock(5000, 10'000), config, clock));
    ASSERT_TRUE(uplink.pending_start());
    clock.quality.lock_state = ClockLockState::Locked;
    EXPECT_FALSE(uplink.reassert(std::nullopt, config, engine, clock));
    EXPECT_FALSE(uplink.pending_start());

    // Now the other way round: the engine has a lock, but without a reference time no current
    // position can be worked out.
    clock.now.reset();
    lock_engine_at(5000, 10'000);
    EXPECT_FALSE(uplink.reassert(std::nullopt, config, engine, clock)) << "no reference time: nothing";
}

// A media id made up only of blanks counts as none, which makes the connection quiet. Ignored
// events leave no held start behind and take no sequence number, so the first heartbeat is number
// 1.
TEST_F(UplinkMessages, QuietConnectionIgnoresEverythingButHeartbeats) {
    // Set before the local uplink is built; the fixture's own uplink was made with " film " and is
    // not used here.
    config.local_media_id = "   ";
    Uplink quiet(config, std::nullopt);
    EXPECT_TRUE(quiet.quiet(config));
    for (const auto& event : {new_lock(5000, 10), correction(5000, 10, 1), loss()})
        EXPECT_FALSE(quiet.forward(event, config, clock));
    EXPECT_FALSE(quiet.pending_start());
    lock_engine_at(5000, 10);
    EXPECT_FALSE(quiet.reassert(std::nullopt, config, engine, clock));
    EXPECT_EQ(parsed(quiet.heartbeat(config, clock))["source_observation_seq"], 1);
}

// Dropping the timeline must also drop the held start and the discontinuity flag, or a later start
// would carry over state from before the suspension.
TEST_F(UplinkMessages, AdoptingAMappingThatSilencesDropsTheTimeline) {
    ASSERT_TRUE(uplink.forward(new_lock(5000, 10), config, clock));
    ASSERT_TRUE(uplink.forward(loss(), config, clock));
    ASSERT_TRUE(uplink.forward(new_lock(5000, 10), config, clock));
    clock.quality.lock_state = ClockLockState::Acquiring;
    EXPECT_FALSE(uplink.forward(new_lock(6000, 20), config, clock));
    ASSERT_TRUE(uplink.pending_discontinuity());
    clock.quality.lock_state = ClockLockState::Locked;

    // False means that media and offset did not change: a suspended mapping falls back to the
    // configured "film" and 1000, which were already in use. The timeline is dropped all the same,
    // so the result does not tell whether the uplink went silent.
    EXPECT_FALSE(uplink.adopt_mapping(
        config, {1, MappingMode::Suspended, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(uplink.active_instance());
    EXPECT_FALSE(uplink.pending_start());
    EXPECT_FALSE(uplink.pending_discontinuity());

    // A loss, then suspension: the held stop stays on the heartbeat.
    Uplink lost(config, std::nullopt);
    ASSERT_TRUE(lost.forward(new_lock(5000, 10), config, clock));
    ASSERT_TRUE(lost.forward(loss(), config, clock));
    lost.adopt_mapping(config,
                       {1, MappingMode::Suspended, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto heartbeat = parsed(lost.heartbeat(config, clock));
    EXPECT_EQ(heartbeat["asserted_stop"]["reason"], "source_lost");
    EXPECT_FALSE(heartbeat.contains("active_source_timeline_instance_id"));

    // A cloud mapping with a blank media id silences too, and clears the stop.
    Uplink blank(config, std::nullopt);
    ASSERT_TRUE(blank.forward(new_lock(5000, 10), config, clock));
    ASSERT_TRUE(blank.forward(loss(), config, clock));
    blank.adopt_mapping(config, {1, MappingMode::Cloud, " ", 0, std::nullopt, std::nullopt});
    EXPECT_TRUE(blank.quiet(config));
    EXPECT_FALSE(parsed(blank.heartbeat(config, clock)).contains("asserted_stop"));
}

// The result compares the media and offset in effect before and after. A local mapping's own
// values are ignored, so "other" and 99 change nothing. " film" equals the configured " film "
// once trimmed, a difference of 1 ms in the offset is enough to count, and a frame rate in the
// mapping does not count.
TEST_F(UplinkMessages, AdoptReportsChangesOfMediaOrOffset) {
    struct Case {
        const char* name;
        MediaMapping next;
        bool changed;
    };
    const std::vector<Case> cases{
        {"local keeps configured values",
         {1, MappingMode::Local, "other", 99, std::nullopt, std::nullopt},
         false},
        {"cloud, other media", {1, MappingMode::Cloud, "clip", 1000, std::nullopt, std::nullopt}, true},
        {"cloud, same media, other offset",
         {1, MappingMode::Cloud, "film", 1001, std::nullopt, std::nullopt},
         true},
        {"cloud, same media and offset", {1, MappingMode::Cloud, " film", 1000, "25", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        Uplink fresh(config, std::nullopt);
        EXPECT_EQ(fresh.adopt_mapping(config, c.next), c.changed) << c.name;
    }
}

}  // namespace
