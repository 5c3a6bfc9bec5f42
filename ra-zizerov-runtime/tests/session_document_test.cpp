// The session document of generate and consume views.
#include <atomic>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/state/shared.hpp"
#include "common/json/compact_writer.hpp"
#include "common/json/nlohmann.hpp"
#include "engine_fixtures.hpp"

namespace {

using brenovalt_mtc::FrameRate;
using bv_gateway_core::ClockLockState;
using bv_gateway_core::InputLockPhase;
using bv_gateway_core::SourceClock;
using bv_gateway_runtime::SessionView;
using namespace bv_gateway_core::engine_fixtures;

// Pins the JSON that the shared session state reports for the generate and consume views, mostly
// as exact compact text. A fixture puts a view into the session slot and keeps pointers to the
// engine, clock or failure counters that the view holds, so a test can change them afterwards and
// see the change in the next session_json call. The clock answers with fixed values, which makes
// positions plain arithmetic. The expected strings list keys alphabetically, the order in which
// nlohmann::json stores them, so a new field has to go in at its sorted place.
std::string text(const nlohmann::json& document) {
    return common::json::write_compact(common::json::from_nlohmann(document));
}

// A clock whose answers the test sets.
class SetClock : public bv_gateway_runtime::RefClock {
public:
    std::optional<double> now;
    SourceClock quality;
    bool seeded = false;

    std::optional<double> now_ref_ms() const noexcept override { return now; }
    SourceClock source_clock() const override { return quality; }
    bool freq_from_seed() const override { return seeded; }
    void stop() override {}
};

// The clock object that good_set_clock produces, spliced into both golden documents. It says only
// that a reference time exists, not its value, so the same text serves the generate fixture at
// 5000 ms and the consume fixture at 10000 ms.
const char* const kGoodClock =
    R"({"freq_from_seed":true,"freq_uncertainty_ppm":0.25,"has_reference_time":true,"last_sync_age_ms":120,)"
    R"("lock_state":"locked","offset_uncertainty_ms":1.5})";

std::shared_ptr<SetClock> good_set_clock(double now) {
    auto clock = std::make_shared<SetClock>();
    clock->now = now;
    // Positional order matters here: 1.5 comes out as offset_uncertainty_ms, 0.25 as
    // freq_uncertainty_ppm and 120 as last_sync_age_ms in kGoodClock. Change both places together.
    clock->quality = SourceClock{1.5, 0.25, 120, ClockLockState::Locked};
    clock->seeded = true;
    return clock;
}

// JSON has no infinity or NaN, so both uncertainties must come out as the finite ceiling
// 1000000000.0. The never-synced age is held to the integer 1000000000 as well. The clock's time
// is left unset, which is what turns has_reference_time false.
TEST(ClockDocument, ClampsWhatTheWireClamps) {
    SetClock clock;
    clock.quality =
        SourceClock{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                    SourceClock::kNeverSynced, ClockLockState::Acquiring};
    EXPECT_EQ(
        text(bv_gateway_runtime::state::clock_json(clock)),
        R"({"freq_from_seed":false,"freq_uncertainty_ppm":1000000000.0,"has_reference_time":false,)"
        R"("last_sync_age_ms":1000000000,"lock_state":"acquiring","offset_uncertainty_ms":1000000000.0})");
}

// A Shared whose session slot holds a connected generate view around the given engine. The failure
// counters are the same object that the view points to, so a test may store into them after
// construction and the next document reflects it.
struct GenerateSession {
    std::shared_ptr<bv_gateway_runtime::Shared> shared =
        std::make_shared<bv_gateway_runtime::Shared>("/cfg/config.toml");
    std::shared_ptr<bv_gateway_runtime::session::OutputFailures> failures =
        std::make_shared<bv_gateway_runtime::session::OutputFailures>();

    explicit GenerateSession(bv_gateway_core::OutputEngine engine) {
        SessionView::Generate view;
        view.midi_port = "Port 1";
        view.legs = {mtc_leg("Port 1", FrameRate::Fps25)};
        view.output_engine = std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>(
            "engine lock", std::move(engine));
        view.ref_clock = good_set_clock(5000.0);
        view.send_failures = failures;
        view.monitor.set_connected(true);
        *shared->session.lock() = SessionView{view};
    }
    // Builds a fresh document on each call and returns a copy of its output part, so take it after
    // the counters have been set.
    nlohmann::json output() { return shared->session_json()["output"]; }
};

// Sequence number 7 is passed in through the start and has to reappear as output_seq. The legs
// show up twice: inside output they come from the engine, while the outer outputs list comes from
// the view, so the fixture gives both the same leg.
TEST(SessionDocument, GenerateRollingGolden) {
    GenerateSession session(rolling(start_at(7, 1000, 0), {mtc_leg("Port 1", FrameRate::Fps25)}));
    EXPECT_EQ(
        text(session.shared->session_json()),
        std::string(R"({"clock":)") + kGoodClock +
            R"(,"connected":true,"connection_error":null,"midi_port":"Port 1","mode":"generate",)"
            R"("output":{"armed_despite_requirements":false,"holdover":false,"last_emitted_frame_rate":"25",)"
            R"("last_emitted_frames":0,"last_emitted_label":"00:00:00:00","last_emitted_position_ms":0,)"
            R"("legs":[{"frame_rate":"25","kind":"mtc","target":"Port 1"}],"output_id":"out","output_seq":7,)"
            R"("reason":null,"send_failures":0,"state":"rolling"},)"
            R"("outputs":[{"frame_rate":"25","kind":"mtc","target":"Port 1"}],"unlinked":false})");
}

// Maps engine state plus failure count to the state and reason shown to the user. Three failed
// MIDI sends are tolerated and the fourth turns an armed or rolling output into a fault. An idle
// or stopped engine keeps its own state however high the count, yet send_failures still reports
// the raw number, such as 9 for the idle case.
TEST(SessionDocument, GenerateShownStates) {
    auto preroll = start_at(1, 1000, 0);
    preroll.preroll_ms = 5000;
    bv_gateway_core::OutputEngine armed;
    // Applied at time 0.0 with a preroll of 5000 ms, the start leaves the engine armed instead of
    // rolling.
    armed.apply_start(preroll, {mtc_leg("Port 1", FrameRate::Fps25)}, good_clock(), 0.0);

    auto paused_start = start_at(1, 1000, 0);
    paused_start.anchor.state = bv_gateway_core::AnchorState::Paused;
    bv_gateway_core::OutputEngine paused;
    paused.apply_start(paused_start, {mtc_leg("Port 1", FrameRate::Fps25)}, good_clock(), 1000.0);

    auto stopped = rolling(start_at(1, 1000, 0), {mtc_leg("Port 1", FrameRate::Fps25)});
    stopped.apply_stop(stop_of(2));

    struct Case {
        const char* name;
        bv_gateway_core::OutputEngine engine;
        std::uint32_t failures;
        const char* state;
        const char* reason;
    };
    // The LTC loop further down picks rows 3 and 6 by index, so inserting or reordering rows here
    // changes what it tests.
    const Case cases[] = {
        {"idle", bv_gateway_core::OutputEngine(), 9, nullptr, nullptr},
        {"armed", armed, 0, "armed", nullptr},
        {"armed, device lost", armed, 4, "fault", "midi_device_lost"},
        {"rolling, three failures", rolling(start_at(1, 1000, 0), {mtc_leg("Port 1", FrameRate::Fps25)}), 3,
         "rolling", nullptr},
        {"rolling, device lost", rolling(start_at(1, 1000, 0), {mtc_leg("Port 1", FrameRate::Fps25)}), 4,
         "fault", "midi_device_lost"},
        {"paused", paused, 0, "stopped", "paused"},
        {"stopped with failures", stopped, 10, "stopped", "operator_stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GenerateSession session(c.engine);
        session.failures->midi_sends.store(c.failures);
        const auto output = session.output();
        // A null pointer in the table stands for JSON null. The explicit branch is needed because
        // a json string can't be built from a null char pointer.
        EXPECT_EQ(output["state"], c.state ? nlohmann::json(c.state) : nlohmann::json());
        EXPECT_EQ(output["reason"], c.reason ? nlohmann::json(c.reason) : nlohmann::json());
        EXPECT_EQ(output["send_failures"], c.failures);
    }
    // A failed LTC stream: a fault while rolling, nothing once stopped.
    for (const auto& c : {cases[3], cases[6]}) {
        SCOPED_TRACE(c.name);
        // The row's own failure count is deliberately not stored here: MIDI sends stay at zero, so
        // the fault can only come from the LTC stream, and send_failures must remain 0.
        GenerateSession session(c.engine);
        session.failures->ltc_outputs_down.store(1);
        const auto output = session.output();
        // Building a string needs a non-null state, which holds for the two rows chosen but would
        // not for the idle one.
        const bool live = std::string(c.state) == "rolling";
        EXPECT_EQ(output["state"], live ? "fault" : c.state);
        EXPECT_EQ(output["reason"], live ? "audio_device_lost" : c.reason);
        EXPECT_EQ(output["send_failures"], 0);
    }
}

// A Shared with a consume view on an engine that has not locked yet, at a fixed reference time of
// 10000 ms. The configured timecode offset is one hour, 3600000 ms. The monitor is left untouched,
// hence connected is false in the golden document.
struct ConsumeSession {
    std::shared_ptr<bv_gateway_runtime::Shared> shared =
        std::make_shared<bv_gateway_runtime::Shared>("/cfg/config.toml");
    std::shared_ptr<SetClock> clock = good_set_clock(10000.0);
    bv_gateway_runtime::SharedInputEngine engine =
        std::make_shared<common::LabelledMutex<bv_gateway_core::InputEngine>>(
            "engine lock", bv_gateway_core::InputEngine::for_mtc(std::nullopt));

    ConsumeSession() {
        SessionView::Consume view;
        view.midi_port = "MTC In";
        view.local_media_id = "media-local";
        view.input_engine = engine;
        view.ref_clock = clock;
        view.mapping = shared->mapping;
        view.timecode_offset_ms = 3600000.0;
        *shared->session.lock() = SessionView{view};
    }

    // Puts the engine straight into the locked phase without feeding it timecode. The position
    // then advances from the anchor with the reference clock: position = anchor_position_ms + (now
    // - anchor_ref_ms).
    void lock_at(FrameRate rate, double anchor_position_ms, double anchor_ref_ms) {
        auto held = engine->lock();
        held->phase = InputLockPhase::Locked{};
        held->anchor_position_ms = anchor_position_ms;
        held->anchor_ref_ms = anchor_ref_ms;
        bv_gateway_core::ObservedTimecode seen;
        seen.timecode.rate = rate;
        held->last_observation = seen;
        // Kept apart from last_observation because the rate shown after a loss comes from here
        // once the observation is gone.
        held->last_locked = seen;
    }
};

// The position is 3600000 + (10000 - 9000) = 3601000 ms, which at 25 fps is frame 90025. The cloud
// mapping's offset replaces the configured one, giving a media position of 3601000 - 3599000 =
// 2000 ms. The mapping's 23.976 does not affect the input's frame rate, which stays the observed
// 25.
TEST(SessionDocument, ConsumeLockedWithCloudMappingGolden) {
    ConsumeSession session;
    session.lock_at(FrameRate::Fps25, 3600000.0, 9000.0);  // one second later at 10000
    bv_gateway_core::MediaMapping mapping;
    mapping.mapping_seq = 3;
    mapping.media_id = "media-cloud";
    mapping.timecode_offset_ms = 3599000;
    mapping.frame_rate = "23.976";
    mapping.show_ref = bv_gateway_core::ShowRef{"show-1", std::nullopt};
    session.shared->mapping.store(mapping);
    EXPECT_EQ(
        text(session.shared->session_json()),
        std::string(R"({"clock":)") + kGoodClock +
            R"(,"commanded_mapping":{"frame_rate":"23.976","mapping_seq":3,"media_id":"media-cloud",)"
            R"("mode":"cloud","show_ref":{"plan_version":null,"show_id":"show-1"},"timecode_offset_ms":3599000},)"
            R"("connected":false,"connection_error":null,)"
            R"("input":{"frame_rate":"25","lock_state":"locked","media_position_ms":2000.0,)"
            R"("timecode_frames":90025,"timecode_offset_ms":3599000.0,"timecode_position_ms":3601000.0},)"
            R"("local_media_id":"media-local","midi_port":"MTC In","mode":"consume","unlinked":false})");
}

// Without a lock the positions are null but the offset is still reported. A local mapping appears
// under commanded_mapping with its own 5000 ms, while the input keeps using the configured 3600000
// ms; only the cloud mapping in the test above overrides it.
TEST(SessionDocument, ConsumeLostAndLocalMapping) {
    ConsumeSession session;
    EXPECT_EQ(text(session.shared->session_json()["input"]),
              R"({"frame_rate":null,"lock_state":"lost","media_position_ms":null,"timecode_frames":null,)"
              R"("timecode_offset_ms":3600000.0,"timecode_position_ms":null})");

    // After a lock and a loss the rate of the last locked timecode stays.
    session.lock_at(FrameRate::Fps2997Df, 600000.0, 10000.0);
    {
        // The inner scope gives the engine lock back before session_json has to read the engine.
        auto held = session.engine->lock();
        held->phase = InputLockPhase::Idle{};
        held->last_observation.reset();
    }
    bv_gateway_core::MediaMapping local;
    local.mode = bv_gateway_core::MappingMode::Local;
    local.timecode_offset_ms = 5000;
    session.shared->mapping.store(local);
    const auto document = session.shared->session_json();
    EXPECT_EQ(
        text(document["input"]),
        R"({"frame_rate":"29.97DF","lock_state":"lost","media_position_ms":null,"timecode_frames":null,)"
        R"("timecode_offset_ms":3600000.0,"timecode_position_ms":null})");
    EXPECT_EQ(document["commanded_mapping"]["timecode_offset_ms"], 5000);
}

// Drop-frame counting skips two labels each minute except every tenth. Ten minutes therefore hold
// 600 * 30 - 9 * 2 = 17982 frames, and label 00:01:00;02 directly follows 00:00:59;29, making it
// frame 1800. At the plain rates an hour is 3600 * 24 = 86400 or 3600 * 30 = 108000.
TEST(SessionDocument, ConsumeFrameCounts) {
    struct Case {
        FrameRate rate;
        double position_ms;
        std::uint64_t frames;
    };
    // 00:10:00;00 and 00:01:00;02 at 29.97DF; whole hours at the plain rates.
    const Case cases[] = {
        {FrameRate::Fps2997Df, brenovalt_mtc::Timecode{FrameRate::Fps2997Df, 0, 10, 0, 0}.to_position_ms(),
         17982},
        {FrameRate::Fps2997Df, brenovalt_mtc::Timecode{FrameRate::Fps2997Df, 0, 1, 0, 2}.to_position_ms(),
         1800},
        {FrameRate::Fps24, 3600000.0, 86400},
        {FrameRate::Fps30, 3600000.0, 108000},
    };
    for (const auto& c : cases) {
        ConsumeSession session;
        // The anchor time equals the clock's 10000 ms, so nothing is added to the position. The
        // extra half millisecond moves it off the frame boundary, where rounding could otherwise
        // give the frame before.
        session.lock_at(c.rate, c.position_ms + 0.5, 10000.0);
        EXPECT_EQ(session.shared->session_json()["input"]["timecode_frames"], c.frames) << c.position_ms;
    }
}

TEST(SessionDocument, LockedWithoutReferenceTimeShowsNoPosition) {
    ConsumeSession session;
    session.lock_at(FrameRate::Fps25, 1000.0, 0.0);
    // The view holds this same clock, so clearing its time takes effect at once. The lock itself
    // survives; only the values that need a current time become null.
    session.clock->now.reset();
    const auto input = session.shared->session_json()["input"];
    EXPECT_EQ(input["lock_state"], "locked");
    EXPECT_TRUE(input["timecode_position_ms"].is_null());
    EXPECT_TRUE(input["timecode_frames"].is_null());
    EXPECT_TRUE(input["media_position_ms"].is_null());
    EXPECT_EQ(input["timecode_offset_ms"], 3600000.0);
}

}  // namespace
