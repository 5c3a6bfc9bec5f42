/*
 * Plays a short timecode show out of one leg, tracks it back in on another and measures how far
 * the tracked position lies from the emitted one. loopback() checks the options, then Bench::run
 * opens the input and its thread, arms the output engine, starts the emit leg and samples
 * residuals every 200 ms until 2.5 s past the scheduled stop. Both legs and the sampling loop read
 * one manual clock, so their times compare directly. The engines, the bench log and the jitter
 * statistics are shared between threads under locks. wind_down() ends the threads before the
 * report reads the results.
 */
#include "commands/loopback/loopback.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_core/protocol/control_message.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/emitter.hpp"
#include "commands/bench_show.hpp"
#include "commands/loopback/bench_log.hpp"
#include "commands/loopback/report.hpp"
#include "commands/loopback/track_legs.hpp"
#include "common/log.hpp"
#include "common/number_text.hpp"
#include "common/saturating.hpp"

namespace bv_gateway::commands {
namespace {

namespace core = bv_gateway_core;
namespace midi = bv_gateway_runtime::midi;
namespace audio = bv_gateway_runtime::audio;
namespace emitter = bv_gateway_runtime::emitter;
using loopback_bench::SharedBenchLog;
using loopback_bench::SharedInputEngine;

constexpr const char* kTarget = "bv_gateway";
// Starting value of the manual clock, and the stand-by reading wherever the clock returns no time.
constexpr double kClockStartMs = 1'000'000.0;
constexpr std::size_t kChannelCapacity = 4096;
constexpr auto kTick = std::chrono::milliseconds(200);
// Counted from the start of the pre-roll, not from arming, so a long start-in delay does not raise
// the warning early.
constexpr double kWarnAfterPrerollMs = 3000.0;
// Must stay above the 1500 ms limit of the report's stop verdict, or the loop could end before a
// signal loss within that limit was recorded.
constexpr double kRunOnAfterStopMs = 2500.0;

// The input the track leg listens on, kept open until the wind-down.
struct TrackLeg {
    // open_track() fills one of these two, chosen by the input option; the other stays empty and
    // resetting it does nothing.
    std::unique_ptr<midi::MidiPortSource> midi_source;
    std::optional<audio::LtcInputWorker> ltc_worker;
    // The label and the unit word outlive close(): the report still needs the unit word after the
    // wind-down.
    std::string label;
    const char* unit_word = "";

    // Closing the input closes the channel, which ends the track-leg thread.
    void close() {
        midi_source.reset();
        ltc_worker.reset();
    }
};

// Rejects NaN as well as both infinities. A NaN would carry through to the end time, and the
// comparison that ends the sampling loop would then never be true.
common::Status check_finite(const char* option, double value) {
    if (std::isfinite(value)) return common::ok();
    return common::Error(fmt::format("invalid {} {}: it must be a finite number of seconds", option,
                                     common::number_text::compact(value)));
}

// Describes the show as a start message in the form that ControlMessage::deserialize reads, so
// run() arms the engine with a parsed message instead of filling in the start structure by hand.
std::string start_message(const cli::Loopback& options, const char* kind, double now) {
    return bench_show_start({"loopback", fmt::format("loopback_{}", kind), kind, "tl_loopback",
                             options.frame_rate, now, options.start_in_s, options.duration_s,
                             options.preroll_s});
}

// The running parts of one bench; what is open is closed on every way out.
class Bench {
public:
    // The track-leg thread ends once closing the track closes its channel.
    ~Bench() { wind_down(); }

    common::Status run(const cli::Loopback& options, brenovalt_mtc::FrameRate rate);

private:
    common::Status open_track(const cli::Loopback& options, brenovalt_mtc::FrameRate rate);
    void wind_down();

    std::shared_ptr<bv_gateway_runtime::ManualClock> clock_ =
        std::make_shared<bv_gateway_runtime::ManualClock>(kClockStartMs);
    // Null until open_track() creates an engine for the chosen input kind; run() locks it only
    // after open_track() has succeeded.
    SharedInputEngine input_;
    std::shared_ptr<SharedBenchLog> log_ = std::make_shared<SharedBenchLog>("bench log");
    std::shared_ptr<common::LabelledMutex<core::OutputEngine>> output_ =
        std::make_shared<common::LabelledMutex<core::OutputEngine>>("engine lock");
    std::shared_ptr<emitter::SharedJitter> jitter_ = std::make_shared<emitter::SharedJitter>("stats lock");
    // Read by the MTC emitter thread. The LTC output is not given this flag and ends when its
    // worker is reset.
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> send_failures_{0};  // nothing reads it
    TrackLeg track_;
    // Both threads must be joined before the members go away, since destroying a joinable
    // std::thread terminates the process.
    std::thread track_thread_;
    std::thread emitter_thread_;
    std::optional<audio::LtcOutputWorker> ltc_output_;
};

// Creates the input engine, opens the MIDI port or audio device with the sending end of a channel,
// and starts a thread that feeds the receiving end to that engine. On an early error return,
// whatever is already stored in the members is closed by the destructor of Bench.
common::Status Bench::open_track(const cli::Loopback& options, brenovalt_mtc::FrameRate rate) {
    // The std::thread constructor reports failure by throwing std::system_error, which is turned
    // into a Status here like the other failures.
    try {
        if (options.port_in) {
            input_ = std::make_shared<common::LabelledMutex<core::InputEngine>>(
                "input engine", core::InputEngine::for_mtc(rate));
            auto [sender, receiver] = midi::MidiInChannel::make(kChannelCapacity);
            auto source = midi::MidiPortSource::open_by_name(*options.port_in, clock_, std::move(sender));
            if (!source) return std::move(source).error();
            track_.midi_source = std::move(*source);
            track_.label = track_.midi_source->name();
            track_.unit_word = "bytes";
            // The thread holds its own shared pointers to the engine and the log. The receiver can
            // only be moved, so the lambda is mutable to pass it on.
            track_thread_ =
                std::thread([receiver = std::move(receiver), input = input_, log = log_]() mutable {
                    loopback_bench::mtc_track_leg(std::move(receiver), input, *log);
                });
        } else {
            input_ = std::make_shared<common::LabelledMutex<core::InputEngine>>(
                "input engine", core::InputEngine::for_ltc(rate));
            auto [sender, receiver] = audio::LtcObsChannel::make(kChannelCapacity);
            // The option is dereferenced unchecked because loopback() has already made sure that
            // exactly one input option is set.
            auto worker = audio::LtcInputWorker::start(*options.ltc_in, rate, clock_, std::move(sender));
            if (!worker) return std::move(worker).error();
            track_.ltc_worker.emplace(std::move(*worker));
            track_.label = fmt::format("{} (LTC)", track_.ltc_worker->device_name());
            track_.unit_word = "labels";
            track_thread_ =
                std::thread([receiver = std::move(receiver), input = input_, log = log_]() mutable {
                    loopback_bench::ltc_track_leg(std::move(receiver), input, *log);
                });
        }
    } catch (const std::system_error& error) {
        return common::Error(fmt::format("could not start the track-leg thread: {}", error.what()));
    }
    common::log::info(kTarget, "track leg: {}", track_.label);
    return common::ok();
}

// Stops the emit leg before the track leg, so the input is still open while the last messages go
// out. A completed run comes through here twice, once from run() and once from the destructor; the
// second pass finds no joinable thread and only resets empty holders.
void Bench::wind_down() {
    // Relaxed order is enough for a bare flag: the join that follows is what makes the emitter's
    // writes visible to this thread.
    stop_.store(true, std::memory_order_relaxed);
    if (emitter_thread_.joinable()) emitter_thread_.join();
    ltc_output_.reset();
    track_.close();
    if (track_thread_.joinable()) track_thread_.join();
}

// Opens both ends, arms the timeline, starts emitting and then samples on the calling thread. It
// can return early at many points, and the destructor then winds down whatever had been started.
common::Status Bench::run(const cli::Loopback& options, brenovalt_mtc::FrameRate rate) {
    // Emit leg, first half: an MTC destination opens now, an LTC output after arming.
    const bool emit_mtc = options.port_out.has_value();
    std::unique_ptr<midi::MidiSink> sink;
    std::string output_id;
    if (emit_mtc) {
        auto opened = midi::MidiPortSink::open_by_name(*options.port_out);
        if (!opened) return std::move(opened).error();
        sink = std::move(*opened);
        output_id = sink->name();
        common::log::info(kTarget, "emit leg:  {} (MTC)", output_id);
    } else {
        output_id = *options.ltc_out;
        common::log::info(kTarget, "emit leg:  LTC on audio device '{}'",
                          output_id.empty() ? "<default>" : output_id);
    }

    // The input listens before the timeline is armed, so the first emitted messages already find
    // it open.
    if (auto opened = open_track(options, rate); !opened) return opened;

    // Read once: the start message, the engine's arming time and the cue computed below must all
    // rest on the same instant, or every residual would be shifted by the difference.
    const double now = clock_->now_ref_ms().value_or(kClockStartMs);
    const char* kind = emit_mtc ? "mtc" : "ltc";
    auto message = core::ControlMessage::deserialize(start_message(options, kind, now));
    // Points into message, which must therefore stay alive and unchanged until apply_start() is
    // done.
    const auto* start = message ? std::get_if<core::OutputTimelineStart>(&message->body) : nullptr;
    if (!start) return common::Error("loopback start message did not read as a start");
    const core::OutputLeg leg{output_id, emit_mtc ? core::OutputKind::Mtc : core::OutputKind::Ltc, rate};
    auto resolved = core::engine::resolve_legs(start->output, {leg});
    if (const auto* refusal = std::get_if<core::LegRefusal>(&resolved)) {
        return common::Error(fmt::format("bench arm refused: {}", refusal->reason));
    }
    {
        // The lock lasts for this block only and is released before the emitter or the LTC worker
        // is handed the engine.
        auto engine = output_->lock();
        const auto applied = engine->apply_start(*start, std::get<std::vector<core::OutputLeg>>(resolved),
                                                 clock_->source_clock(), now);
        if (applied != core::Applied::Accepted)
            return common::Error(fmt::format("bench arm failed: {}", applied));
    }
    common::log::info(kTarget, "armed: cue 01:00:00:00 in {}s, {}s pre-roll, {}s roll, {} fps",
                      common::number_text::shortest(options.start_in_s),
                      common::number_text::shortest(options.preroll_s),
                      common::number_text::shortest(options.duration_s), options.frame_rate);

    // Emit leg, second half.
    if (emit_mtc) {
        try {
            // Captures this, so the thread must end before the Bench does; wind_down() sees to
            // that on every return path.
            emitter_thread_ = std::thread([this, sink = std::move(sink)]() mutable {
                emitter::run(*output_, clock_, std::move(sink), stop_, jitter_, send_failures_);
            });
        } catch (const std::system_error& error) {
            return common::Error(fmt::format("could not start the emitter thread: {}", error.what()));
        }
    } else {
        auto worker = audio::LtcOutputWorker::start(*options.ltc_out, output_, clock_, false);
        if (!worker) return std::move(worker).error();
        ltc_output_.emplace(std::move(*worker));
    }

    // All times are clock milliseconds. With now at 1,000,000, a start-in of 5 s, a pre-roll of 3
    // s and a roll of 10 s, the cue is 1,005,000, the pre-roll starts at 1,002,000, the warning is
    // due at 1,005,000, the stop at 1,015,000 and the loop ends after 1,017,500.
    const double cue = now + options.start_in_s * 1000.0;
    const double preroll_start = cue - options.preroll_s * 1000.0;
    const double warning_time = preroll_start + kWarnAfterPrerollMs;
    const double scheduled_stop = cue + options.duration_s * 1000.0;
    const double end_time = scheduled_stop + kRunOnAfterStopMs;
    std::vector<double> residuals;
    auto last_progress = std::chrono::steady_clock::now();
    bool warned = false;

    for (;;) {
        std::this_thread::sleep_for(kTick);
        const double t = clock_->now_ref_ms().value_or(kClockStartMs);
        {
            // Steps the engine by time alone, apart from the messages the track-leg thread feeds
            // it. The event is recorded while the engine lock is held, the same engine-then-log
            // order that the LTC track leg uses; reversing it in one place could deadlock the two
            // threads.
            auto input = input_->lock();
            if (const auto event = input->step(t)) loopback_bench::record(*log_, *event);
        }
        if (!warned && t >= warning_time) {
            // The log lock is a temporary that is released at the end of this statement, before
            // anything is printed.
            const bool nothing = log_->lock()->arrivals == 0;
            if (nothing) {
                common::log::warn(kTarget,
                                  "nothing arriving on '{}' — is the emit leg physically bridged to it?",
                                  track_.label);
                warned = true;
            }
        }
        // The emitted position below assumes a rolling timeline, so no samples are taken past the
        // scheduled stop. Samples from the pre-roll do count.
        if (t <= scheduled_stop) {
            auto input = input_->lock();
            if (input->phase.is<core::InputLockPhase::Locked>()) {
                // Carries the last anchor forward at normal speed. Writing K for kBenchCueMs and
                // with the cue at 1,005,000, an anchor of K+40 at 1,005,050 gives K+190 at t =
                // 1,005,200; the emitted position is K+200, so the residual is −10 ms and the
                // tracker lags.
                const double tracked = input->anchor_position_ms + (t - input->anchor_ref_ms);
                const double emitted = t - cue + static_cast<double>(kBenchCueMs);
                const double residual = tracked - emitted;
                residuals.push_back(residual);
                const auto wall = std::chrono::steady_clock::now();
                // Limits the progress line to one in two seconds, while every locked tick still
                // adds a residual.
                if (wall - last_progress >= std::chrono::seconds(2)) {
                    last_progress = wall;
                    using common::number_text::fixed;
                    common::log::info(kTarget, "emitted {} ms  tracked {} ms  residual {} ms",
                                      fixed(emitted, 0), fixed(tracked, 0),
                                      fixed(residual, 2, common::number_text::Sign::Always));
                }
            }
        }
        if (t > end_time) break;
    }

    // Joining the threads first lets the track leg log what is still queued, and leaves no writer
    // running while the report reads.
    wind_down();
    const loopback_bench::ReportInputs inputs{options.frame_rate.c_str(),
                                              options.duration_s,
                                              track_.unit_word,
                                              preroll_start,
                                              scheduled_stop,
                                              residuals};
    if (!loopback_bench::report(inputs, *log_, *jitter_, *input_))
        return common::Error("loopback bench FAILED");
    return common::ok();
}

}  // namespace

// Checks every option before any device is opened. The finite check comes first so that the range
// check below works on real numbers.
common::Status loopback(const cli::Loopback& options) {
    const auto rate = brenovalt_mtc::frame_rate_from_wire_label(options.frame_rate);
    if (!rate) return common::Error(fmt::format("unknown frame rate label '{}'", options.frame_rate));
    for (const auto& [option, value] :
         {std::pair{"--start-in-s", options.start_in_s}, std::pair{"--preroll-s", options.preroll_s},
          std::pair{"--duration-s", options.duration_s}}) {
        if (auto checked = check_finite(option, value); !checked) return checked;
    }
    // The loop ends only once the clock passes the end time, which must exist.
    const double end_after_ms = (options.start_in_s + options.duration_s) * 1000.0 + kRunOnAfterStopMs;
    // Finite seconds can still overflow as milliseconds: 1e306 s times 1000 is beyond the largest
    // double, about 1.8e308, and becomes infinite.
    if (!std::isfinite(end_after_ms) || !std::isfinite(options.preroll_s * 1000.0) ||
        !std::isfinite(kClockStartMs + end_after_ms)) {
        return common::Error(fmt::format("loopback run time {} s (start-in + duration + 2.5) is out of range",
                                         common::number_text::compact(end_after_ms / 1000.0)));
    }
    // Equal answers mean that both options are given or neither is, and both cases are refused.
    // The same test guards the track leg below, and Bench dereferences the options relying on it.
    if (options.port_out.has_value() == options.ltc_out.has_value()) {
        return common::Error("emit leg: exactly one of --port-out (MTC) or --ltc-out (LTC)");
    }
    if (options.port_in.has_value() == options.ltc_in.has_value()) {
        return common::Error("track leg: exactly one of --port-in (MTC) or --ltc-in (LTC)");
    }
    Bench bench;
    return bench.run(options, *rate);
}

}  // namespace bv_gateway::commands
