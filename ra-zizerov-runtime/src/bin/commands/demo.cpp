/*
 * Plays one self-contained MTC show on a manual clock. It opens a MIDI destination, builds a start
 * message, reads it back through the protocol parser, resolves its leg and arms the engine. An
 * emitter thread then sends from the engine while the main thread polls the same engine under its
 * lock and logs progress. The loop ends when the show is over or the deadline passes, after which
 * the thread is stopped and joined and its timing figures are logged.
 */
#include "commands/demo.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_core/protocol/control_message.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/emitter.hpp"
#include "commands/bench_show.hpp"
#include "common/log.hpp"
#include "common/number_text.hpp"
#include "common/saturating.hpp"

namespace bv_gateway::commands {
namespace {

namespace core = bv_gateway_core;
namespace midi = bv_gateway_runtime::midi;
namespace emitter = bv_gateway_runtime::emitter;
constexpr const char* kTarget = "bv_gateway";

// A dry run takes precedence over a port name and sends to a null sink, so the rest of the demo
// runs unchanged. Otherwise a named port is opened, or a virtual one is created if no name was
// given.
common::Result<std::unique_ptr<midi::MidiSink>> choose_sink(const cli::Demo& options) {
    if (options.dry_run) return std::unique_ptr<midi::MidiSink>(std::make_unique<midi::NullSink>());
    auto sink = options.port
                    ? midi::MidiPortSink::open_by_name(*options.port)
                    : midi::MidiPortSink::create_virtual(options.virtual_port.value_or("Brenovalt TC"));
    if (!sink) return std::move(sink).error();
    return std::unique_ptr<midi::MidiSink>(std::move(*sink));
}

// The wait after arming: start_in + duration + 3 s, as a duration the
// monotonic clock can add to now.
common::Result<std::chrono::steady_clock::duration> wait_bound(const cli::Demo& options) {
    const double seconds = options.start_in_s + options.duration_s + 3.0;
    // Seconds left on the steady clock: its largest duration, counted in nanoseconds, less the
    // time already elapsed since its epoch.
    const double limit_s =
        static_cast<double>(std::chrono::steady_clock::duration::max().count()) / 1e9 -
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // A start-in of 5 and a duration of 10 give 18 s, which passes. NaN, infinity, negative sums
    // and anything from half the remaining range upwards are refused, since the cast below or the
    // later addition to now could otherwise overflow.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= limit_s / 2) {
        return common::Error(fmt::format("demo run time {} s (start-in + duration + 3) is not a usable wait",
                                         common::number_text::compact(seconds)));
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

std::string start_message(const cli::Demo& options, double now) {
    return bench_show_start({"demo", "demo_mtc", "mtc", "tl_demo", options.frame_rate, now,
                             options.start_in_s, options.duration_s, options.preroll_s});
}

// The engine's state as an optional output state's debug form, and whether the show is over.
std::pair<const char*, bool> shown_state(const core::RollState& state) {
    // The flag in the second place ends the polling loop. Paused counts as over just like Stopped,
    // while a state not tested here shows as None and keeps the loop waiting.
    if (state.is<core::RollState::Preroll>()) return {"Some(Armed)", false};
    if (state.is<core::RollState::Rolling>()) return {"Some(Rolling)", false};
    if (state.is<core::RollState::Paused>() || state.is<core::RollState::Stopped>())
        return {"Some(Stopped)", true};
    return {"None", false};
}

}  // namespace

common::Status demo(const cli::Demo& options) {
    auto sink = choose_sink(options);
    if (!sink) return std::move(sink).error();
    common::log::info(kTarget, "MIDI output: {}", (*sink)->name());

    const auto rate = brenovalt_mtc::frame_rate_from_wire_label(options.frame_rate);
    if (!rate) return common::Error(fmt::format("unknown frame rate label '{}'", options.frame_rate));
    const core::OutputLeg leg{(*sink)->name(), core::OutputKind::Mtc, *rate};
    auto bound = wait_bound(options);
    if (!bound) return std::move(bound).error();

    auto clock = std::make_shared<bv_gateway_runtime::ManualClock>(1'000'000.0);
    // Read once and used both in the message and when arming, so the cue lies exactly start_in_s
    // after the instant the engine is given.
    const double now = clock->now_ref_ms().value_or(1'000'000.0);
    auto message = core::ControlMessage::deserialize(start_message(options, now));
    // This points into message, which must therefore stay alive and unchanged while start is in
    // use.
    const auto* start = message ? std::get_if<core::OutputTimelineStart>(&message->body) : nullptr;
    if (!start) return common::Error("demo start message did not read as a start");

    auto resolved = core::engine::resolve_legs(start->output, {leg});
    if (const auto* refusal = std::get_if<core::LegRefusal>(&resolved)) {
        return common::Error(fmt::format("demo arm refused: {}", refusal->reason));
    }
    const auto& legs = std::get<std::vector<core::OutputLeg>>(resolved);

    emitter::SharedEngine engine("engine lock");
    {
        // The inner block releases the lock once the engine is armed, before the emitter thread is
        // started on the same engine.
        auto locked = engine.lock();
        const auto applied = locked->apply_start(*start, legs, clock->source_clock(), now);
        if (applied != core::Applied::Accepted)
            return common::Error(fmt::format("demo arm failed: {}", applied));
    }
    common::log::info(kTarget, "armed: cue 01:00:00:00 in {}s, {}s pre-roll, {}s show, {} fps",
                      common::number_text::shortest(options.start_in_s),
                      common::number_text::shortest(options.preroll_s),
                      common::number_text::shortest(options.duration_s), options.frame_rate);

    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> send_failures{0};
    auto jitter = std::make_shared<emitter::SharedJitter>("stats lock");
    std::thread emitter_thread;
    try {
        // The thread holds engine, stop and send_failures by reference, so it must be joined
        // before this function returns. The sink is moved into it and must not be used here
        // afterwards, whereas the clock and jitter are shared.
        emitter_thread =
            std::thread([&engine, clock, sink = std::move(*sink), &stop, jitter, &send_failures]() mutable {
                emitter::run(engine, clock, std::move(sink), stop, jitter, send_failures);
            });
    } catch (const std::system_error& error) {
        return common::Error(fmt::format("could not start the emitter thread: {}", error.what()));
    }
    // The bound includes 3 s beyond the planned end, so the loop finishes even if the engine never
    // reports that the show is over.
    const auto deadline = std::chrono::steady_clock::now() + *bound;

    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::pair<const char*, bool> state;
        std::optional<std::pair<std::int64_t, std::string>> emitted;
        {
            // The lock is held only while the state and last label are copied out, so logging does
            // not hold up the emitter.
            auto locked = engine.lock();
            state = shown_state(locked->state());
            emitted = locked->last_emitted();
        }
        if (emitted) {
            common::log::info(kTarget, "state {}  pos {}  label {}", state.first, emitted->first,
                              emitted->second);
        }
        if (state.second) break;
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    stop.store(true, std::memory_order_relaxed);
    // Joining before the statistics are read means the summary covers every sample the emitter
    // recorded.
    emitter_thread.join();

    auto stats = jitter->lock();
    if (const auto summary = stats->summary()) {
        const auto [p50, p99, max] = *summary;
        common::log::info(kTarget,
                          "send timing over {} events (when each was handed to the MIDI output, not when it "
                          "left the port): |send − due| p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms",
                          stats->samples.size(), p50, p99, max);
    } else {
        common::log::info(kTarget, "no events emitted");
    }
    return common::ok();
}

}  // namespace bv_gateway::commands
