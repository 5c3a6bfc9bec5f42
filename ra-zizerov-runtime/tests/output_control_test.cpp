// Control messages applied to the output engine, and the output status.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/session/output_status.hpp"
#include "bv_gateway_runtime/session/uplink.hpp"
#include "common_test_support/log_capture.hpp"
#include "runtime_test_support/output_session_run.hpp"

namespace {

namespace session = bv_gateway_runtime::session;
using brenovalt_mtc::FrameRate;
using bv_gateway_core::ClockLockState;
using bv_gateway_core::OutputKind;
using bv_gateway_core::OutputLeg;
using bv_gateway_core::OutputState;
using bv_gateway_core::SourceClock;
using bv_gateway_core::SourceOutputStatus;
using json = nlohmann::json;
using test_support::LogCapture;
using test_support::TestClock;

// Reference time in milliseconds at which the fixture's clock starts. Anchors are written relative
// to it, so a command's distance from "now" can be read off the test: kNow + 60'000 is a minute
// ahead.
constexpr double kNow = 1'000'000.0;

// Builds a start the fixture's MTC leg can take, which tests then alter field by field. The anchor
// lies 60 s ahead with 2000 ms of pre-roll, so the roll begins at kNow + 58'000 and an accepted
// start is answered as armed, not rolling. A test that wants to roll at once moves the anchor to
// kNow and sets the pre-roll to 0.
json start_message(std::uint64_t seq, std::string kind = "mtc", std::string rate = "30") {
    return {{"type", "output_timeline_start"},
            {"schema", 1},
            {"display_id", "disp"},
            {"output_seq", seq},
            {"output",
             {{"output_id", "show-out"}, {"kind", kind}, {"frame_rate", rate}, {"output_class", "general"}}},
            {"anchor",
             {{"timeline_id", "tl"},
              {"timeline_kind", "item_relative"},
              {"brenovalt_reference_time_ms", static_cast<std::int64_t>(kNow) + 60'000},
              {"timeline_position_ms", 0},
              {"timeline_rate", 1.0},
              {"state", "playing"}}},
            {"preroll_ms", 2000}};
}

// The default output_id has to equal the one in start_message, since a stop naming another output
// is ignored. Starts and stops draw on one sequence, so a stop needs a higher number than the
// start before it. No reason is set; tests that want one add it.
json stop_message(std::uint64_t seq, std::string output_id = "show-out") {
    return {{"type", "output_timeline_stop"},
            {"schema", 1},
            {"display_id", "disp"},
            {"output_id", output_id},
            {"output_seq", seq}};
}

// Runs the control handling on the test's own thread, without a connection or an emitter. The
// engine therefore moves only when a test sends it a command, calls pop_due or notes an emitted
// position, and every status can be traced to the lines before it.
class Control : public ::testing::Test {
protected:
    // One MTC and one LTC leg are configured and none for Art-Net, which is what lets the tests
    // use the kind "artnet" for a start without a leg. The generation 7 and the display id come
    // back in the statuses.
    Control() {
        settings_.display_id = "disp";
        settings_.connector_generation = 7;
        settings_.legs = {OutputLeg{"Port A", OutputKind::Mtc, FrameRate::Fps30},
                          OutputLeg{"Deck", OutputKind::Ltc, FrameRate::Fps25}};
    }

    // Goes through text on purpose: the altered JSON is parsed again as a received frame would be,
    // so a wrong field type or a missing field takes the same path.
    session::ControlOutcome handle(const json& message) { return handle_text(message.dump()); }
    // Reads engine_ and clock_ at each call, so a test may replace either between two messages and
    // the next one sees the replacement.
    session::ControlOutcome handle_text(const std::string& text) {
        return session::handle_control(settings_, engine_, *clock_, send_failures_, text, "CSID");
    }
    std::optional<SourceOutputStatus> status() {
        return session::current_status(settings_, engine_, *clock_, send_failures_, "CSID");
    }
    // The pointer refers into the outcome. On a temporary, as in reply_of(handle(...)), it is good
    // only until the end of that full expression; keep the outcome in a variable to look at the
    // status later.
    static const SourceOutputStatus* reply_of(const session::ControlOutcome& outcome) {
        const auto* reply = std::get_if<session::ControlOutcome::Reply>(&outcome.action);
        return reply ? &reply->status : nullptr;
    }
    // Stricter than reply_of() being null, which a disconnect would satisfy too.
    static bool nothing(const session::ControlOutcome& outcome) {
        return std::holds_alternative<session::ControlOutcome::Nothing>(outcome.action);
    }

    session::SessionConfig settings_;
    bv_gateway_runtime::SharedEngine engine_ =
        std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>("engine lock");
    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kNow);
    // The test writes the counters through this pointer while the status code reads the same
    // object through send_failures_. It must stay declared before send_failures_, which is
    // initialised from it.
    std::shared_ptr<session::OutputFailures> failures_ = std::make_shared<session::OutputFailures>();
    session::SendFailures send_failures_ = failures_;
};

TEST_F(Control, AcceptedStartIsAnsweredArmedWithTheEnvelopeAndLogged) {
    LogCapture log;
    auto outcome = handle(start_message(3));
    const auto* status = reply_of(outcome);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->state, OutputState::Armed);
    EXPECT_EQ(status->reason, std::nullopt);
    EXPECT_EQ(status->output_id, "show-out");
    EXPECT_EQ(status->output_seq, 3u);
    EXPECT_EQ(status->display_id, "disp");
    EXPECT_EQ(status->connector_session_id, "CSID");
    EXPECT_EQ(status->connector_generation, 7u);
    EXPECT_FALSE(status->armed_despite_requirements);
    EXPECT_NE(log.all_text().find("info bv_gateway_runtime::session: output_timeline_start → Accepted"),
              std::string::npos);
}

// Each case must be answered with its code and leave no trace in the engine. The log text tells
// who refused: "refused: ..." comes from the checks ahead of the engine, "→ Refused(...)" is the
// engine's own verdict.
TEST_F(Control, RefusedStartsLeaveTheEngineAndAnswerWithTheCode) {
    struct Case {
        std::string name;
        json message;
        std::optional<double> clock_start;
        std::string code;
        std::string log_text;
    };
    // Starts from a valid message and spoils only the rate, so no other check can be the one that
    // refuses it.
    auto too_fast = start_message(4);
    too_fast["anchor"]["timeline_rate"] = 1e9;
    auto drone_loop = start_message(4);
    drone_loop["output"]["output_class"] = "drone_show";
    drone_loop["segment"] = {{"ends_at_timeline_ms", 60000},
                             {"loop", {{"count", 2}, {"restart_at_timeline_ms", 0}, {"period_ms", 1000}}}};
    // The case "legs before the clock" has two faults at once, a bad frame rate and no reference
    // time. Its expected code is that of the rate, which pins the order of the checks; "no
    // reference time" then shows the clock's own code with a usable leg.
    const Case cases[] = {
        {"kind without a leg", start_message(4, "artnet"), kNow, "armed_requirements_unmet",
         "output_timeline_start refused: no configured leg for this kind"},
        {"bad rate", start_message(4, "mtc", "31"), kNow, "unsupported_frame_rate",
         "output_timeline_start refused: unusable frame rate (or half an output descriptor)"},
        {"legs before the clock", start_message(4, "mtc", "31"), std::nullopt, "unsupported_frame_rate",
         "output_timeline_start refused: unusable frame rate"},
        {"no reference time", start_message(4), std::nullopt, "armed_requirements_unmet",
         "output_timeline_start refused: no reference time (no clock offset measured yet)"},
        {"engine refusal", drone_loop, kNow, "loop_unsupported_under_locked_output",
         "output_timeline_start → Refused(\"loop_unsupported_under_locked_output\")"},
        {"a rate no output follows", too_fast, kNow, "unsupported_timeline_math",
         "output_timeline_start → Refused(\"unsupported_timeline_math\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty clock_start gives a clock without a reference time, the state before an offset
        // has been measured.
        clock_ = std::make_shared<TestClock>(c.clock_start);
        // A new engine for each case, since all of them use sequence number 4 and the checks below
        // expect an engine that has never taken a command.
        engine_ = std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>("engine lock");
        LogCapture log;
        auto outcome = handle(c.message);
        const auto* status = reply_of(outcome);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->state, OutputState::Refused);
        EXPECT_EQ(status->reason, c.code);
        EXPECT_EQ(status->output_id, "show-out");
        EXPECT_EQ(status->output_seq, 4u);
        EXPECT_NE(log.all_text().find(c.log_text), std::string::npos) << log.all_text();
        EXPECT_FALSE(engine_->lock()->plan().has_value());
        // The refused number 4 is not recorded as the last one taken, although the answer carries
        // it.
        EXPECT_EQ(engine_->lock()->last_output_seq(), std::nullopt);
    }
}

// The refused command supplies the state, reason and number of the answer, while holdover and the
// armed-despite flag still describe the start the engine holds.
TEST_F(Control, ARefusalShowsWhatTheEngineAlreadyHeld) {
    // The members are offset uncertainty in ms, frequency uncertainty in ppm, age of the last sync
    // in ms and lock state. 50 ms is over the 5 ms that the start below allows, so that start sets
    // the flag the refusal has to show.
    clock_->set_quality({50.0, 0.0, 0, ClockLockState::Degraded});
    auto start = start_message(1);
    start["armed_requirements"] = {{"max_offset_uncertainty_ms", 5.0},
                                   {"max_freq_uncertainty_ppm", 100.0},
                                   {"max_last_sync_age_ms", 10000}};
    ASSERT_NE(reply_of(handle(start)), nullptr);
    // Set by hand, as no session runs here that would do it.
    engine_->lock()->set_holdover(true);
    auto outcome = handle(start_message(2, "artnet"));
    const auto* status = reply_of(outcome);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->state, OutputState::Refused);
    EXPECT_TRUE(status->holdover);
    EXPECT_TRUE(status->armed_despite_requirements);
    // Still the first start's number: the refusal of number 2 did not replace it.
    EXPECT_EQ(engine_->lock()->last_output_seq(), 1u);
}

TEST_F(Control, ArmedDespiteUnmetRequirementsIsAppliedWarnedAndFlagged) {
    // Only the offset uncertainty breaks the budget: 50 ms against 5. The frequency (0.5 of 100
    // ppm) and the age (20 of 10000 ms) are within it, so one unmet limit is enough for the
    // warning, and it does not stop the start.
    clock_->set_quality({50.0, 0.5, 20, ClockLockState::Degraded});
    auto start = start_message(1);
    start["armed_requirements"] = {{"max_offset_uncertainty_ms", 5.0},
                                   {"max_freq_uncertainty_ppm", 100.0},
                                   {"max_last_sync_age_ms", 10000}};
    LogCapture log;
    auto outcome = handle(start);
    const auto* status = reply_of(outcome);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->state, OutputState::Armed);
    EXPECT_TRUE(status->armed_despite_requirements);
    EXPECT_NE(log.all_text().find(
                  "warning bv_gateway_runtime::session: armed DESPITE unmet armed_requirements — the "
                  "show runs on a clock outside the authority's budget"),
              std::string::npos);
    // The flag belongs to the held start and not just to its answer, so a status made later
    // carries it as well. The this-> is needed because the local variable status hides the member
    // function.
    auto later = session::status_json(*this->status());
    EXPECT_NE(later.find("\"armed_despite_requirements\":true"), std::string::npos);
}

// A command is stale when its number is not above the last one taken, so a repeat of 5 is ignored,
// be it a start or a stop. A stop for another output is ignored even with the higher number 9.
TEST_F(Control, StaleCommandsUnreadableTextAndOtherTypesGetNoAnswer) {
    ASSERT_NE(reply_of(handle(start_message(5))), nullptr);
    LogCapture log;
    EXPECT_TRUE(nothing(handle(start_message(5))));
    EXPECT_NE(log.all_text().find("output_timeline_start → IgnoredStale"), std::string::npos);
    EXPECT_TRUE(nothing(handle(stop_message(5))));
    EXPECT_TRUE(nothing(handle(stop_message(9, "another-output"))));
    EXPECT_NE(log.all_text().find("info bv_gateway_runtime::session: output_timeline_stop → IgnoredStale"),
              std::string::npos);

    // A readable message of a type that needs no action here, known or not, is passed over without
    // a log line, so new message types do not fill the log.
    const std::size_t lines_before = log.lines().size();
    EXPECT_TRUE(nothing(handle_text(R"({"type":"source_config","media_mapping":null})")));
    EXPECT_TRUE(nothing(handle_text(R"({"type":"something_new","x":1})")));
    EXPECT_EQ(log.lines().size(), lines_before);

    // Three ways to be unreadable: no JSON at all, a known type with a field of the wrong type,
    // and an object without a type. Each costs one warning and no answer.
    for (const std::string text :
         {"not json", R"({"type":"output_timeline_stop","output_id":5})", R"({"no":1})"}) {
        SCOPED_TRACE(text);
        // A capture of its own for each text, so that the count of exactly one line is about this
        // text alone.
        LogCapture unreadable;
        EXPECT_TRUE(nothing(handle_text(text)));
        ASSERT_EQ(unreadable.lines().size(), 1u);
        EXPECT_EQ(unreadable.lines()[0].level, spdlog::level::warn);
        EXPECT_EQ(unreadable.lines()[0].text.rfind("unparseable control frame ignored: ", 0), 0u);
    }
}

TEST_F(Control, StopAndResyncAnswerWithTheCurrentStatus) {
    EXPECT_TRUE(nothing(handle_text(R"({"type":"source_resync_request"})")));  // idle: nothing to report
    ASSERT_NE(reply_of(handle(start_message(1))), nullptr);
    auto resync = handle_text(R"({"type":"source_resync_request","reason":"why"})");
    ASSERT_NE(reply_of(resync), nullptr);
    EXPECT_EQ(reply_of(resync)->state, OutputState::Armed);

    // Without a reason in the message the status says "operator_stop"; the stop below brings its
    // own. That second stop is accepted although the output is already stopped, because its number
    // is higher, and its reason replaces the first.
    auto stop = stop_message(2);
    auto stopped = handle(stop);
    ASSERT_NE(reply_of(stopped), nullptr);
    EXPECT_EQ(reply_of(stopped)->state, OutputState::Stopped);
    EXPECT_EQ(reply_of(stopped)->reason, "operator_stop");
    EXPECT_EQ(reply_of(stopped)->output_seq, 2u);

    auto complete = stop_message(3);
    complete["reason"] = "show_complete";
    EXPECT_EQ(reply_of(handle(complete))->reason, "show_complete");
}

TEST_F(Control, DisconnectCarriesItsReasonAndDelay) {
    struct Case {
        std::string text;
        std::string reason;
        std::uint64_t delay;
    };
    // Missing fields become "unspecified" and 0. The largest 64-bit number has to come through
    // unchanged; read as a signed value or a double it would not.
    const Case cases[] = {
        {R"({"type":"source_disconnect","reason":"maintenance","retry_after_ms":2500})", "maintenance", 2500},
        {R"({"type":"source_disconnect"})", "unspecified", 0},
        {R"({"type":"source_disconnect","retry_after_ms":18446744073709551615})", "unspecified",
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto outcome = handle_text(c.text);
        const auto* disconnect = std::get_if<session::ControlOutcome::Disconnect>(&outcome.action);
        ASSERT_NE(disconnect, nullptr);
        EXPECT_EQ(disconnect->reason, c.reason);
        EXPECT_EQ(disconnect->retry_after_ms, c.delay);
    }
}

// Walks one engine through its states and lays device failures over each. A failure turns armed
// and rolling into a fault but leaves stopped alone, and once it is cleared the state beneath
// shows again. The steps build on each other, so their order matters.
TEST_F(Control, StatusOfEachRollingStateAndTheFaultThreshold) {
    EXPECT_EQ(status(), std::nullopt);  // idle
    auto paused = start_message(1);
    paused["anchor"]["state"] = "paused";
    ASSERT_NE(reply_of(handle(paused)), nullptr);
    EXPECT_EQ(status()->state, OutputState::Stopped);
    EXPECT_EQ(status()->reason, "paused");

    // A higher number and another timeline take the place of the paused one, and its anchor a
    // minute ahead brings the output back to armed.
    auto other_timeline = start_message(2);
    other_timeline["anchor"]["timeline_id"] = "tl-2";
    ASSERT_NE(reply_of(handle(other_timeline)), nullptr);
    // Three failed sends are still tolerated; the fourth makes the fault.
    failures_->midi_sends.store(3);
    EXPECT_EQ(status()->state, OutputState::Armed);
    failures_->midi_sends.store(4);
    EXPECT_EQ(status()->state, OutputState::Fault);
    EXPECT_EQ(status()->reason, "midi_device_lost");
    failures_->midi_sends.store(0);
    // A MIDI output whose server or destination went is a fault before any
    // send was due; one whose server stopped running cycles is one until
    // they return.
    using bv_gateway_runtime::midi::PortCondition;
    failures_->midi_condition.store(PortCondition::Lost);
    EXPECT_EQ(status()->state, OutputState::Fault);
    EXPECT_EQ(status()->reason, "midi_device_lost");
    failures_->midi_condition.store(PortCondition::Stalled);
    EXPECT_EQ(status()->state, OutputState::Fault);
    EXPECT_EQ(status()->reason, "midi_server_stalled");
    // With the server stalled and the sends failing at once, the lost device is the reason given.
    failures_->midi_sends.store(4);
    EXPECT_EQ(status()->reason, "midi_device_lost");
    failures_->midi_condition.store(PortCondition::Serving);

    // Rolling from the pre-roll start on.
    engine_->lock()->pop_due(kNow + 59'000);
    // Four failed sends are still counted here, so the fault hides the roll that began at kNow +
    // 58'000. Clearing the counter uncovers it.
    EXPECT_EQ(status()->state, OutputState::Fault);
    failures_->midi_sends.store(0);
    EXPECT_EQ(status()->state, OutputState::Rolling);
    failures_->midi_condition.store(PortCondition::Stalled);
    EXPECT_EQ(status()->state, OutputState::Fault);
    EXPECT_EQ(status()->reason, "midi_server_stalled");
    failures_->midi_condition.store(PortCondition::Serving);
    EXPECT_EQ(status()->state, OutputState::Rolling);
    // The held output is an MTC one, yet a stalled LTC stream is reported as a fault too: the
    // status covers the connector's outputs together.
    failures_->ltc_stalled.store(1);
    EXPECT_EQ(status()->state, OutputState::Fault);
    EXPECT_EQ(status()->reason, "audio_server_stalled");
    failures_->ltc_stalled.store(0);
    EXPECT_EQ(status()->state, OutputState::Rolling);
    // An LTC output whose stream failed is a fault too, and stays one.
    failures_->ltc_outputs_down.store(1);
    EXPECT_EQ(status()->state, OutputState::Fault);
    EXPECT_EQ(status()->reason, "audio_device_lost");

    handle(stop_message(3));
    // An LTC output is still counted as down at this point and the failed sends are far over the
    // threshold, but a stopped output keeps its own state and reason.
    failures_->midi_sends.store(100);
    EXPECT_EQ(status()->state, OutputState::Stopped);
    EXPECT_EQ(status()->reason, "operator_stop");
}

// The answer to a step reports the position the step produced, not the one
// the output left, and so do the statuses after it.
TEST_F(Control, TheAnswerToAStepReportsTheNewPosition) {
    auto start = start_message(1);
    start["anchor"]["brenovalt_reference_time_ms"] = static_cast<std::int64_t>(kNow);
    start["preroll_ms"] = 0;
    ASSERT_NE(reply_of(handle(start)), nullptr);
    // What an emitter hands a scheduling sink 70 ms ahead of the due times:
    // the roll from position 0 up to then.
    const double now = *clock_->now_ref_ms();
    engine_->lock()->pop_due(now + 70.0);
    // Read after the pop, so it is no earlier than the time the pop was based on, and 70 ms more
    // bounds whatever position was handed out.
    const double before = *clock_->now_ref_ms() - kNow;
    ASSERT_TRUE(status()->last_emitted_timeline_position_ms.has_value());
    ASSERT_LE(*status()->last_emitted_timeline_position_ms, before + 70.0);

    auto step = start_message(2);
    // Same reference time as the first start but position 2000, so the timeline stands 2 s further
    // on at any moment.
    step["anchor"]["brenovalt_reference_time_ms"] = static_cast<std::int64_t>(kNow);
    step["anchor"]["timeline_position_ms"] = 2000;
    step["preroll_ms"] = 0;
    auto outcome = handle(step);
    // The clock runs on during the call. Readings before and after it bracket the moment the
    // answer was made, which keeps the limits below valid on a slow machine.
    const double after = *clock_->now_ref_ms() - kNow + 2000.0;
    const auto* answer = reply_of(outcome);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->state, OutputState::Rolling);
    EXPECT_EQ(answer->output_seq, 2u);
    ASSERT_TRUE(answer->last_emitted_timeline_position_ms.has_value());
    // The new roll's first timecode: after what was handed out and the rest
    // of the cut sequence (up to 7 quarter frames, 58 ms at 30 fps), on the
    // next even frame (67 ms).
    const auto reported = static_cast<double>(*answer->last_emitted_timeline_position_ms);
    // One millisecond is allowed for the cut to whole milliseconds.
    EXPECT_GE(reported, before + 2000.0 - 1.0);
    // 70 ms were handed out ahead; the rest of the cut sequence and the wait for an even frame add
    // at most 58 + 67 = 125 ms, rounded up to 130.
    EXPECT_LE(reported, after + 70.0 + 130.0);
    EXPECT_EQ(status()->last_emitted_timeline_position_ms, answer->last_emitted_timeline_position_ms);
}

// While a timeline rolls, a start of another timeline at rate 0 (paused) is
// answered with where the commanded timeline stands, not with the last
// position the previous timeline emitted; so are the statuses after it.
TEST_F(Control, TheAnswerToAPauseOfANewTimelineReportsWhereItStands) {
    auto start = start_message(1);
    start["anchor"]["brenovalt_reference_time_ms"] = static_cast<std::int64_t>(kNow);
    start["anchor"]["timeline_position_ms"] = 3'600'000;
    start["preroll_ms"] = 0;
    ASSERT_NE(reply_of(handle(start)), nullptr);
    const double now = *clock_->now_ref_ms();
    // Rolled on to 01:01:30 and beyond (cut there, as late, and restarted).
    engine_->lock()->pop_due(now + 90'000.0);
    engine_->lock()->pop_due(now + 90'200.0);
    ASSERT_GT(status()->last_emitted_timeline_position_ms.value_or(0), 3'690'000);

    auto pause = start_message(2);
    pause["anchor"]["timeline_id"] = "tl-2";
    pause["anchor"]["brenovalt_reference_time_ms"] = static_cast<std::int64_t>(kNow);
    pause["anchor"]["timeline_position_ms"] = 3'600'000;
    // The anchor's state remains "playing", so the rate of 0 alone has to make this a pause.
    pause["anchor"]["timeline_rate"] = 0.0;
    auto outcome = handle(pause);
    const auto* answer = reply_of(outcome);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->state, OutputState::Stopped);
    EXPECT_EQ(answer->reason, "paused");
    EXPECT_EQ(answer->output_seq, 2u);
    // At rate 0 the position does not move with the clock, so it can be compared exactly.
    // 3'600'000 ms is one hour, hence the label 01:00:00:00; the old timeline would have shown
    // more than 3'690'000.
    EXPECT_EQ(answer->last_emitted_timeline_position_ms, 3'600'000);
    EXPECT_EQ(answer->last_emitted_timecode_label, "01:00:00:00");
    EXPECT_EQ(status()->last_emitted_timeline_position_ms, 3'600'000);
    EXPECT_EQ(status()->last_emitted_timecode_label, "01:00:00:00");
}

TEST_F(Control, StatusClampsTheClockAndTruncatesTheEmittedPosition) {
    // Infinity, NaN and an age of 5'000'000'000 ms all have to come out as the cap of one billion.
    // JSON has no notation for the first two.
    clock_->set_quality({std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                         5'000'000'000, ClockLockState::Lost});
    ASSERT_NE(reply_of(handle(start_message(1, "ltc", "25"))), nullptr);
    const auto tc = brenovalt_mtc::Timecode::from_position_ms(FrameRate::Fps25, 0.0);
    // The negative value tells truncation from rounding down: -1.5 becomes -1, where a floor would
    // give -2.
    for (const auto& [position, expected] : {std::pair{12.9, 12}, std::pair{-1.5, -1}}) {
        engine_->lock()->note_emitted(OutputKind::Ltc, tc, position);
        auto current = status();
        ASSERT_TRUE(current.has_value());
        EXPECT_EQ(current->last_emitted_timeline_position_ms, expected);
        const auto text = session::status_json(*current);
        EXPECT_NE(text.find(R"("source_clock":{"offset_uncertainty_ms":1000000000.0,)"
                            R"("freq_uncertainty_ppm":1000000000.0,"last_sync_age_ms":1000000000,)"
                            R"("lock_state":"lost"})"),
                  std::string::npos)
            << text;
    }
}

// Two statuses with equal keys count as the same report. The key must react to each member named
// below and to nothing else tried here.
TEST_F(Control, ReportedStatusKeyDiffersOnEachOfItsFourMembers) {
    SourceOutputStatus base;
    base.state = OutputState::Armed;
    base.output_seq = 1;
    auto key = session::reported_of(base);
    // Changes a fresh copy of the base, so each line tests one member by itself.
    auto changed = [&](auto change) {
        auto other = base;
        change(other);
        return session::reported_of(other) != key;
    };
    EXPECT_TRUE(changed([](SourceOutputStatus& s) { s.state = OutputState::Rolling; }));
    // An empty reason is not the same as no reason.
    EXPECT_TRUE(changed([](SourceOutputStatus& s) { s.reason = ""; }));
    EXPECT_TRUE(changed([](SourceOutputStatus& s) { s.armed_despite_requirements = true; }));
    EXPECT_TRUE(changed([](SourceOutputStatus& s) { s.output_seq = 2; }));
    EXPECT_FALSE(changed([](SourceOutputStatus& s) { s.holdover = true; }));
    // The observation number rises with each message sent, so as part of the key it would make
    // every status look new.
    EXPECT_FALSE(changed([](SourceOutputStatus& s) { s.source_observation_seq = 9; }));
}

TEST(UplinkWire, SourceClockAndLegs) {
    const SourceClock good{1.25, 0.5, 42, ClockLockState::Locked};
    // The keys come out in alphabetical order, as the JSON library sorts them. The text from
    // status_json lists the clock's members in another order, so the two cannot share an expected
    // string.
    EXPECT_EQ(
        session::message_text(session::source_clock_json(good)),
        R"({"freq_uncertainty_ppm":0.5,"last_sync_age_ms":42,"lock_state":"locked","offset_uncertainty_ms":1.25})");
    // A clock that has never synchronised is written with the caps in place of its uncertainties
    // and age, and as "acquiring".
    const SourceClock never{};
    EXPECT_EQ(
        session::message_text(session::source_clock_json(never)),
        R"({"freq_uncertainty_ppm":1000000000.0,"last_sync_age_ms":1000000000,"lock_state":"acquiring",)"
        R"("offset_uncertainty_ms":1000000000.0})");
    const std::vector<OutputLeg> legs = {OutputLeg{"Port A", OutputKind::Mtc, FrameRate::Fps2997Df},
                                         OutputLeg{"Deck", OutputKind::Ltc, FrameRate::Fps25}};
    EXPECT_EQ(session::message_text(session::legs_json(legs)),
              R"([{"frame_rate":"29.97DF","kind":"mtc","target":"Port A"},)"
              R"({"frame_rate":"25","kind":"ltc","target":"Deck"}])");
    // No legs must give an empty array; a default-constructed JSON value would be written as null.
    EXPECT_EQ(session::message_text(session::legs_json({})), "[]");
}

}  // namespace
