/*
 * Runs the live bridge from a control session to one MIDI output. run_gateway() opens the port and
 * drives run_body(), which starts the clock, the emitter thread and the session around one shared
 * output engine. A shared stop flag links Ctrl-C, the session and the emitter. At the end the
 * emitter is joined before the clock it reads is stopped.
 */
#include "commands/run.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_runtime/emitter.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/session/output_session.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "commands/bench_session.hpp"
#include "common/log.hpp"
#include "serve/ctrlc.hpp"

namespace bv_gateway::commands {
namespace {

namespace rt = bv_gateway_runtime;

boost::asio::awaitable<common::Status> run_body(rt::Executor& runtime, const cli::Run& options,
                                                std::unique_ptr<rt::midi::MidiSink> sink) {
    std::shared_ptr<rt::RefClock> clock = start_bench_clock(
        options.manual_clock, options.bvtime_wt_url, options.bvtime_ws_url, options.bvtime_skip_cert_verify);
    auto engine = std::make_shared<bv_gateway_runtime::LockedOutputEngine>(
        "engine lock", bv_gateway_core::OutputEngineTuning{});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto send_failures = std::make_shared<rt::session::OutputFailures>();
    // The name is read here because the sink is moved into the emitter thread below.
    const bv_gateway_core::OutputLeg leg{sink->name(), bv_gateway_core::OutputKind::Mtc,
                                         brenovalt_mtc::FrameRate::Fps30};

    std::thread emitter_thread;
    try {
        emitter_thread = std::thread([engine, clock, sink = std::move(sink), stop, send_failures]() mutable {
            // The null pointer leaves out the jitter statistics that the loopback bench collects.
            rt::emitter::run(*engine, clock, std::move(sink), *stop, nullptr, send_failures->midi_sends,
                             &send_failures->midi_condition);
        });
    } catch (const std::system_error& failure) {
        // The clock is already running at this point, so this early return has to stop it.
        clock->stop();
        co_return common::Error(fmt::format("could not start the emitter thread: {}", failure.what()));
    }
    // Covers leaving by an exception, which would skip the explicit stop and join further down.
    const rt::emitter::JoinOnExit join_on_exit(emitter_thread, *stop);

    rt::session::SessionConfig settings = bench_session_config(options.url, options.token, options.display_id,
                                                               options.connector_id, options.heartbeat_s);
    settings.legs = {leg};
    // The handler owns a share of the flag, so it may outlive this coroutine.
    spawn_ctrlc_handler(runtime, [stop] { stop->store(true, std::memory_order_relaxed); });
    auto session = rt::session::run_session(std::move(settings), engine, clock, stop, send_failures);
    co_await std::move(session);

    // The session can also end without Ctrl-C; the flag must be set or the join below would wait
    // on a running emitter.
    stop->store(true, std::memory_order_relaxed);
    auto join = [&emitter_thread] { emitter_thread.join(); };
    // The join blocks, so it runs away from the coroutine's own thread. Awaiting it keeps the
    // referenced thread object alive meanwhile.
    co_await runtime.spawn_blocking(std::move(join));
    clock->stop();
    co_await clock->stopped(rt::kClockStopLimit);
    co_return common::ok();
}

}  // namespace

common::Status run_gateway(const cli::Run& options) {
    // A named port takes precedence; the virtual port name is used only without one.
    auto sink = options.port
                    ? rt::midi::MidiPortSink::open_by_name(*options.port)
                    : rt::midi::MidiPortSink::create_virtual(options.virtual_port.value_or("Brenovalt TC"));
    if (!sink) return std::move(sink).error();
    common::log::info("bv_gateway", "MIDI output: {}", (*sink)->name());
    rt::Executor runtime;
    // run_body() takes the runtime and options by reference, which works because block_on()
    // returns only when the coroutine has finished.
    return runtime.block_on(run_body(runtime, options, std::move(*sink)));
}

}  // namespace bv_gateway::commands
