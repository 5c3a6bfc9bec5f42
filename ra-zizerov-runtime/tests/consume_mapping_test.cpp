/*
 * Tests how a commanded media mapping is held, judged and applied. The first group works on the
 * cell that keeps the mapping and its restart signal, the second on the pure verdict functions,
 * fed from a table of cases. The last group drives the whole handling on a fixture that joins a
 * cell, an engine, a clock and an uplink, then compares the returned message, the cell, the uplink
 * and the last log line. State runs from the cell to the verdict and on to the uplink, so several
 * tests check which of the two holders of a mapping has changed.
 */
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bv_gateway_runtime/consume/mapping_cell.hpp"
#include "bv_gateway_runtime/consume/mapping_intake.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common_test_support/log_capture.hpp"
#include "consume/mapping_handling.hpp"
#include "consume_test_support.hpp"

namespace {

using brenovalt_mtc::FrameRate;
using bv_gateway_core::MappingMode;
using bv_gateway_core::MediaMapping;
using bv_gateway_runtime::MappingCell;
using bv_gateway_runtime::Signal;
using bv_gateway_runtime::consume::ConsumeConfig;
using bv_gateway_runtime::consume::effective_declared_rate;
using bv_gateway_runtime::consume::intake_mapping;
using bv_gateway_runtime::consume::IntakeVerdict;
using bv_gateway_runtime::consume::Uplink;

// Takes a waiting permit, as the session runner's wait does.
void take_permit(Signal& signal) {
    // The context has no other work, so run() returns as soon as the zero-length wait completes. A
    // permit already waiting is consumed by then, which lets a caller check has_permit() right
    // afterwards.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, signal.wait_for(std::chrono::milliseconds(0)), boost::asio::detached);
    io.run();
}

MediaMapping mapping(std::uint64_t seq, MappingMode mode, std::optional<std::string> media,
                     std::optional<std::int64_t> offset, std::optional<std::string> rate = std::nullopt) {
    // The members are filled by position, so this order must follow the declaration of
    // MediaMapping. The last one stays empty here.
    return MediaMapping{seq, mode, std::move(media), offset, std::move(rate), std::nullopt};
}

// Records each line's text and fields, and runs a probe while the line is
// being written (that is, inside the caller's critical section).
class ProbingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // May be left empty, in which case lines are only recorded.
    std::function<void()> probe;
    std::vector<std::string> texts;
    // Parallel to texts: entry i holds the fields of line i, in the order they were attached.
    std::vector<std::vector<std::pair<std::string, std::string>>> fields;

protected:
    // The base class calls this with its mutex held, so a probe must not log through this same
    // sink, or it would block on that mutex.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is only a view that is valid during this call, so the text is copied.
        texts.emplace_back(msg.payload.data(), msg.payload.size());
        auto& line = fields.emplace_back();
        // The fields are likewise read and copied now, while the line is still in flight.
        for (const auto& field : common::log::fields_in_flight())
            line.emplace_back(std::string(field.name), field.value);
        // Comes last, so the line is already recorded when the probe looks at the outside state.
        if (probe) probe();
    }
    void flush_() override {}
};

// Routes the default logger's lines to a ProbingSink for one test and puts the old level back at
// the end. The members initialise in declaration order, so sink must stay above attached_, which
// is built from it.
class ScopedSink {
public:
    ScopedSink()
        : sink(std::make_shared<ProbingSink>()), attached_(sink), level_(spdlog::default_logger()->level()) {
        // The previous level was saved in the initialiser list, before this line overwrites it.
        spdlog::default_logger()->set_level(spdlog::level::debug);
    }
    ~ScopedSink() { spdlog::default_logger()->set_level(level_); }
    std::shared_ptr<ProbingSink> sink;

private:
    test_support::ScopedLogSink attached_;
    spdlog::level::level_enum level_;
};

TEST(MappingCell, BindingTheDisplayDropsAHeldMappingOnlyOnAChange) {
    auto signal = std::make_shared<Signal>();
    MappingCell cell(signal);
    ScopedSink capture;

    // Nothing is held yet, so there is no mapping to drop, and neither a line nor a permit is
    // expected.
    cell.bind_display("D1");
    EXPECT_TRUE(capture.sink->texts.empty()) << "a fresh cell only records the display";
    EXPECT_FALSE(signal->has_permit());

    cell.store(mapping(7, MappingMode::Cloud, "m", 0));
    // While the change is logged (and the signal fired) the display lock is
    // held but the mapping lock is not: the page may still read the mapping.
    std::optional<std::optional<MediaMapping>> seen_during_log;
    // The probe runs inside bind_display() and reads the cell from there. The outer optional tells
    // whether the probe ran at all, the inner one what the snapshot held, so an empty snapshot
    // can't be confused with a probe that was never called.
    capture.sink->probe = [&] { seen_during_log = cell.snapshot(); };
    cell.bind_display("D2");
    // Must be an ASSERT, because the lines below index the first entry.
    ASSERT_EQ(capture.sink->texts.size(), 1u);
    EXPECT_EQ(capture.sink->texts[0], "display changed — dropping the commanded media mapping");
    // Compared as a vector, so the order of the fields counts as well as their values, and the
    // sequence number is expected as text.
    const std::vector<std::pair<std::string, std::string>> expected_fields{
        {"from", "D1"}, {"to", "D2"}, {"mapping_seq", "7"}};
    EXPECT_EQ(capture.sink->fields[0], expected_fields);
    ASSERT_TRUE(seen_during_log.has_value());
    EXPECT_FALSE(seen_during_log->has_value()) << "the mapping is taken out before the line";
    EXPECT_FALSE(cell.snapshot().has_value());
    EXPECT_EQ(cell.bound_display_id(), "D2");
    EXPECT_TRUE(signal->has_permit());

    // The same id again: nothing happens, even with a mapping held.
    cell.store(mapping(8, MappingMode::Cloud, "m", 0));
    // The permit from the change to D2 was never taken, so the signal can't show whether this call
    // fired. The unchanged line count and the mapping still held are the evidence instead.
    cell.bind_display("D2");
    EXPECT_EQ(capture.sink->texts.size(), 1u);
    EXPECT_TRUE(cell.snapshot().has_value());

    // A change with nothing held is silent and fires nothing.
    MappingCell quiet_cell(std::make_shared<Signal>());
    // This cell has a signal of its own, since the first one still holds a permit and would hide
    // the result.
    quiet_cell.bind_display("A");
    quiet_cell.bind_display("B");
    EXPECT_EQ(quiet_cell.bound_display_id(), "B");
    EXPECT_FALSE(quiet_cell.restart_signal()->has_permit());
    EXPECT_EQ(capture.sink->texts.size(), 1u);
}

TEST(MappingCell, FirstChangeLogsAnEmptyPreviousDisplay) {
    MappingCell cell(std::make_shared<Signal>());
    ScopedSink capture;
    // Stored before any display is bound, so the first binding already has something to drop. That
    // makes it count as a change, from an empty id to D1.
    cell.store(mapping(3, MappingMode::Local, std::nullopt, std::nullopt));
    cell.bind_display("D1");
    ASSERT_EQ(capture.sink->fields.size(), 1u);
    EXPECT_EQ(capture.sink->fields[0][0], std::make_pair(std::string("from"), std::string()));
}

TEST(MappingCell, RestartRequestNeedsASignal) {
    MappingCell without;
    without.store(mapping(1, MappingMode::Cloud, "held", 0));
    // Without a signal nobody could be told to restart, so the call returns false and stores
    // nothing: sequence 1 stays although 2 is newer.
    EXPECT_FALSE(without.store_and_request_restart(mapping(2, MappingMode::Cloud, "new", 0, "25")));
    EXPECT_EQ(without.snapshot()->mapping_seq, 1u) << "the held mapping stays";

    auto signal = std::make_shared<Signal>();
    MappingCell with(signal);
    EXPECT_TRUE(with.store_and_request_restart(mapping(2, MappingMode::Cloud, "new", 0, "25")));
    EXPECT_EQ(with.snapshot()->mapping_seq, 2u);
    EXPECT_TRUE(signal->has_permit());

    // A write through the copy must show through the original, so code given a copied config still
    // sees the same mapping.
    MappingCell copy = with;  // copies share one state
    copy.store(mapping(9, MappingMode::Suspended, std::nullopt, std::nullopt));
    EXPECT_EQ(with.snapshot()->mapping_seq, 9u);
}

// One row of the verdict table. An empty applied means no mapping has been applied yet, and name
// is printed when the row fails.
struct VerdictCase {
    const char* name;
    std::optional<MediaMapping> applied;
    MediaMapping commanded;
    std::optional<FrameRate> session_rate;
    std::optional<FrameRate> configured_rate;
    IntakeVerdict expected;
};

// The checks run in this order: staleness, completeness, sign of the offset, rate label, then the
// rate comparison. Rows that break two rules at once pin that order.
TEST(IntakeMapping, VerdictsInTheirCheckOrder) {
    using V = IntakeVerdict;
    const auto cloud = MappingMode::Cloud;
    // For example, sequence 4 against an applied 5 is Stale although it also lacks media and
    // offset. A cloud mapping without media and with offset -5 is refused for the missing media,
    // not for the sign. A local mapping on a session at 24 with 25 configured gives Restart with
    // "25".
    const std::vector<VerdictCase> cases{
        {"same seq is stale",
         mapping(5, cloud, "a", 0),
         mapping(5, cloud, "b", 0),
         std::nullopt,
         std::nullopt,
         {V::Stale{}}},
        {"older seq is stale before completeness",
         mapping(5, cloud, "a", 0),
         mapping(4, cloud, std::nullopt, std::nullopt),
         std::nullopt,
         std::nullopt,
         {V::Stale{}}},
        {"no applied mapping: seq 0 is judged",
         std::nullopt,
         mapping(0, cloud, "a", 0),
         std::nullopt,
         std::nullopt,
         {V::Apply{}}},
        {"blank cloud media id",
         std::nullopt,
         mapping(1, cloud, "  \t", 100),
         std::nullopt,
         std::nullopt,
         {V::Refused{"cloud mapping without media_id + timecode_offset_ms"}}},
        {"cloud without offset",
         std::nullopt,
         mapping(1, cloud, "a", std::nullopt),
         std::nullopt,
         std::nullopt,
         {V::Refused{"cloud mapping without media_id + timecode_offset_ms"}}},
        {"completeness before offset sign",
         std::nullopt,
         mapping(1, cloud, std::nullopt, -5),
         std::nullopt,
         std::nullopt,
         {V::Refused{"cloud mapping without media_id + timecode_offset_ms"}}},
        {"local with negative offset",
         std::nullopt,
         mapping(1, MappingMode::Local, std::nullopt, -1),
         std::nullopt,
         std::nullopt,
         {V::Refused{"negative timecode_offset_ms"}}},
        {"suspended with negative offset",
         std::nullopt,
         mapping(1, MappingMode::Suspended, std::nullopt, -1),
         std::nullopt,
         std::nullopt,
         {V::Refused{"negative timecode_offset_ms"}}},
        {"cloud 29.97 is not a label",
         std::nullopt,
         mapping(1, cloud, "a", 0, "29.97"),
         FrameRate::Fps2997Df,
         std::nullopt,
         {V::Refused{"frame_rate outside the wire vocabulary"}}},
        {"cloud 30.0 is not a label",
         std::nullopt,
         mapping(1, cloud, "a", 0, "30.0"),
         FrameRate::Fps30,
         std::nullopt,
         {V::Refused{"frame_rate outside the wire vocabulary"}}},
        {"cloud label equal to the declared rate",
         std::nullopt,
         mapping(1, cloud, "a", 0, "29.97DF"),
         FrameRate::Fps2997Df,
         std::nullopt,
         {V::Apply{}}},
        {"cloud label other than the declared rate",
         std::nullopt,
         mapping(1, cloud, "a", 0, "25"),
         FrameRate::Fps30,
         std::nullopt,
         {V::Restart{"25"}}},
        {"cloud label, nothing declared",
         std::nullopt,
         mapping(1, cloud, "a", 0, "24"),
         std::nullopt,
         std::nullopt,
         {V::Restart{"24"}}},
        {"cloud without rate takes the configured one",
         std::nullopt,
         mapping(1, cloud, "a", 0),
         FrameRate::Fps25,
         FrameRate::Fps30,
         {V::Restart{"30"}}},
        {"cloud without rate, none configured, declared 25",
         std::nullopt,
         mapping(1, cloud, "a", 0),
         FrameRate::Fps25,
         std::nullopt,
         {V::Restart{"from stream"}}},
        {"cloud without rate, nothing anywhere",
         std::nullopt,
         mapping(1, cloud, "a", 0),
         std::nullopt,
         std::nullopt,
         {V::Apply{}}},
        {"local ignores its own rate",
         std::nullopt,
         mapping(1, MappingMode::Local, std::nullopt, std::nullopt, "24"),
         FrameRate::Fps25,
         FrameRate::Fps25,
         {V::Apply{}}},
        {"local returns to the configured rate",
         std::nullopt,
         mapping(1, MappingMode::Local, "x", 0),
         FrameRate::Fps24,
         FrameRate::Fps25,
         {V::Restart{"25"}}},
        {"suspended never restarts",
         std::nullopt,
         mapping(1, MappingMode::Suspended, std::nullopt, std::nullopt, "24"),
         FrameRate::Fps25,
         FrameRate::Fps30,
         {V::Apply{}}},
        {"suspended with nothing declared",
         std::nullopt,
         mapping(1, MappingMode::Suspended, std::nullopt, 0),
         std::nullopt,
         FrameRate::Fps30,
         {V::Apply{}}},
    };
    for (const auto& c : cases) {
        auto config = consume_test::config_with("local");
        // Both rates are overwritten in every row, even with an empty value, so nothing the helper
        // may have set affects the verdict.
        config.session_rate = c.session_rate;
        config.configured_rate = c.configured_rate;
        EXPECT_EQ(intake_mapping(config, c.applied, c.commanded), c.expected) << c.name;
    }
}

TEST(IntakeMapping, DeclaredRateComesOnlyFromACloudLabel) {
    // Differs from the 25 in the labels below, so each result shows which source was used.
    const std::optional<FrameRate> fallback = FrameRate::Fps30;
    EXPECT_EQ(effective_declared_rate(mapping(1, MappingMode::Cloud, "a", 0, "25"), fallback),
              FrameRate::Fps25);
    // An unknown label falls back here, whereas intake_mapping() refuses the same mapping
    // outright.
    EXPECT_EQ(effective_declared_rate(mapping(1, MappingMode::Cloud, "a", 0, "29.97"), fallback), fallback);
    EXPECT_EQ(effective_declared_rate(mapping(1, MappingMode::Cloud, "a", 0), fallback), fallback);
    EXPECT_EQ(effective_declared_rate(mapping(1, MappingMode::Local, "a", 0, "25"), fallback), fallback);
    // With an empty fallback, a suspended mapping's label must not leak through: the result is
    // empty, not 25.
    EXPECT_EQ(effective_declared_rate(mapping(1, MappingMode::Suspended, "a", 0, "25"), std::nullopt),
              std::nullopt);
    EXPECT_EQ(effective_declared_rate(std::nullopt, std::nullopt), std::nullopt);
}

// The handling of each verdict on a running connection, with its log line.
class CommandedMapping : public ::testing::Test {
protected:
    // Must be declared before config, whose initialiser builds the cell from it.
    std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    ConsumeConfig config = [this] {
        auto made = consume_test::config_with(std::nullopt);
        made.mapping = MappingCell(signal);
        // Session and configured rate are equal, so a mapping without a rate asks for no restart.
        // Only a label other than 25 does.
        made.session_rate = FrameRate::Fps25;
        made.configured_rate = FrameRate::Fps25;
        return made;
    }();
    consume_test::ScriptedClock clock;
    bv_gateway_runtime::SharedInputEngine engine = consume_test::mtc_engine();
    Uplink uplink{config, std::nullopt};
    test_support::LogCapture log;

    // Returns the message to be sent, or nothing when the command calls for none.
    std::optional<bv_gateway_runtime::consume::Outgoing> command(const MediaMapping& commanded) {
        return bv_gateway_runtime::consume::handle_commanded_mapping(config, uplink, engine, clock,
                                                                     commanded);
    }
    // Yields an empty string when nothing was logged, so a missing line shows as a failed
    // comparison.
    std::string last_line() const { return log.lines().empty() ? std::string() : log.lines().back().text; }
    // Needs at least one captured line, so call it only after a command that logs.
    spdlog::level::level_enum last_level() const { return log.lines().back().level; }

    void lock_engine_at(double position_ms, double ref_ms) {
        // The guard is released when the helper returns, before a test issues its command on the
        // same engine.
        auto held = engine->lock();
        held->phase = bv_gateway_core::InputLockPhase::Locked{};
        held->anchor_position_ms = position_ms;
        held->anchor_ref_ms = ref_ms;
    }
};

TEST_F(CommandedMapping, ApplyStoresAdoptsAndReassertsOnAChange) {
    // The anchor lies one second in the past, so the expected position is 5000 + 1000 - 1500 (the
    // offset) = 4500 ms.
    lock_engine_at(5000.0, clock.now.value() - 1000.0);
    // The padded id checks trimming: both the log line and the message carry "film". It also makes
    // the next mapping, written without spaces, count as the same media.
    auto sent = command(mapping(3, MappingMode::Cloud, " film ", 1500));
    EXPECT_EQ(last_line(), "applied media_mapping seq 3 mode cloud (media film, offset 1500 ms)");
    EXPECT_EQ(config.mapping.snapshot()->mapping_seq, 3u);
    ASSERT_TRUE(sent.has_value());
    const auto message = nlohmann::json::parse(sent->text);
    EXPECT_EQ(message["reason"], "media_change");
    EXPECT_EQ(message["timeline_position_ms"], 4500);
    EXPECT_EQ(message["media"]["media_id"], "film");

    // Newer, but only show_ref differs: applied, nothing re-asserted.
    auto same = mapping(4, MappingMode::Cloud, "film", 1500);
    same.show_ref = bv_gateway_core::ShowRef{"show", 2};
    EXPECT_FALSE(command(same).has_value());
    EXPECT_EQ(config.mapping.snapshot()->mapping_seq, 4u);

    // An equal sequence number is enough to be ignored, even though the media and the offset
    // differ.
    EXPECT_FALSE(command(mapping(4, MappingMode::Cloud, "other", 0)).has_value());
    EXPECT_EQ(last_line(), "media_mapping seq 4 not newer than applied — ignored");
    EXPECT_EQ(last_level(), spdlog::level::info);
}

TEST_F(CommandedMapping, SuspensionAppliesWithoutAMediaIdAndCloudAfterItReasserts) {
    // The engine is locked, so the silence after the suspension comes from having no media id, not
    // from having no position to assert.
    lock_engine_at(0.0, clock.now.value());
    EXPECT_FALSE(command(mapping(1, MappingMode::Suspended, std::nullopt, std::nullopt)).has_value());
    EXPECT_EQ(
        last_line(),
        "applied media_mapping seq 1 mode suspended (media none — waiting for a commanded mapping from the "
        "cloud player, offset 0 ms)");
    auto sent = command(mapping(2, MappingMode::Cloud, "film", 0));
    ASSERT_TRUE(sent.has_value()) << "the assertable id went from none to some";
    EXPECT_EQ(nlohmann::json::parse(sent->text)["reason"], "media_change");
}

TEST_F(CommandedMapping, RefusalLeavesEverythingAsItWas) {
    // Written straight into the cell, not through a command, so the uplink has never adopted it.
    // That is why the uplink must still be empty at the end.
    config.mapping.store(mapping(1, MappingMode::Cloud, "held", 0));
    // Newer and complete, so the negative offset is the only ground for refusal.
    EXPECT_FALSE(command(mapping(2, MappingMode::Cloud, "x", -3)).has_value());
    EXPECT_EQ(last_line(),
              "media_mapping seq 2 refused whole (negative timecode_offset_ms) — a mapping is never "
              "partially applied");
    EXPECT_EQ(last_level(), spdlog::level::warn);
    EXPECT_EQ(config.mapping.snapshot()->mapping_seq, 1u);
    EXPECT_FALSE(uplink.mapping().has_value());
}

TEST_F(CommandedMapping, RestartIsRequestedOnceForARepeatedMapping) {
    // The session runs at 25, so the label 24 leads to a restart.
    const auto at_24 = mapping(6, MappingMode::Cloud, "film", 0, "24");
    EXPECT_FALSE(command(at_24).has_value());
    EXPECT_EQ(last_line(), "media_mapping seq 6 commands frame rate 24 — restarting the session to apply it");
    EXPECT_EQ(config.mapping.snapshot(), at_24);
    EXPECT_FALSE(uplink.mapping().has_value()) << "the running connection keeps its mapping";
    ASSERT_TRUE(signal->has_permit());

    // The supervisor takes the permit and begins stopping the session; the
    // authority re-sends the same mapping before that lands.
    take_permit(*signal);
    ASSERT_FALSE(signal->has_permit());
    // The uplink still holds no mapping, so the repeat can only be found stale by the sequence
    // number kept in the cell.
    command(at_24);
    EXPECT_EQ(last_line(), "media_mapping seq 6 not newer than applied — ignored");
    EXPECT_FALSE(signal->has_permit()) << "a second firing would end the next session right after its set-up";
    command(mapping(5, MappingMode::Cloud, "film", 0, "24"));
    EXPECT_FALSE(signal->has_permit());

    command(mapping(7, MappingMode::Cloud, "film", 0, "30"));
    EXPECT_TRUE(signal->has_permit()) << "a newer mapping is judged again";
}

TEST_F(CommandedMapping, WithoutARestartSignalTheMappingIsRefusedEveryTime) {
    // A default-made cell has no signal, which replaces the one the fixture set up.
    config.mapping = MappingCell();
    const auto at_24 = mapping(6, MappingMode::Cloud, "film", 0, "24");
    // The refused mapping is not stored, so the second round isn't stale and must give the same
    // refusal and warning again.
    for (int round = 0; round < 2; ++round) {
        command(at_24);
        EXPECT_EQ(
            last_line(),
            "media_mapping seq 6 commands frame rate 24, which needs a session restart this build cannot "
            "perform — mapping refused whole");
        EXPECT_EQ(last_level(), spdlog::level::warn);
        EXPECT_FALSE(config.mapping.snapshot().has_value());
    }
}

}  // namespace
