/*
 * Runs a source uplink from one MIDI input until Ctrl-C. The command reads the optional frame rate
 * and blocks on a coroutine, which starts the clock, opens the port, builds the input engine and
 * hands them to the uplink. MIDI input travels through a bounded channel from the port to the
 * uplink's observation source. Teardown runs in the reverse order: port first, then clock.
 */
#include "commands/consume.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/input/input_engine.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/consume/source_uplink.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "commands/bench_session.hpp"
#include "common/log.hpp"
#include "serve/ctrlc.hpp"

namespace bv_gateway::commands {
namespace {

namespace rt = bv_gateway_runtime;

constexpr std::size_t kInputChannelCapacity = 4096;

boost::asio::awaitable<common::Status> consume_body(rt::Executor& runtime, const cli::Consume& options,
                                                    std::optional<brenovalt_mtc::FrameRate> declared) {
    std::shared_ptr<rt::RefClock> clock = start_bench_clock(
        options.manual_clock, options.bvtime_wt_url, options.bvtime_ws_url, options.bvtime_skip_cert_verify);
    // The first end goes to the MIDI port, which writes to it, and the second becomes the uplink's
    // source further down.
    auto channel = rt::midi::MidiInChannel::make(kInputChannelCapacity);
    auto input = rt::midi::MidiPortSource::open_by_name(options.midi_in, clock, std::move(channel.first));
    if (!input) {
        // The clock is already started by now, so this early return has to stop it as well.
        clock->stop();
        co_return std::move(input).error();
    }
    common::log::info("bv_gateway", "MIDI input: {}", (*input)->name());

    auto engine = std::make_shared<common::LabelledMutex<bv_gateway_core::InputEngine>>(
        "engine lock", bv_gateway_core::InputEngine::for_mtc(declared));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The handler only sets a flag that the uplink shares. Relaxed order is enough because no
    // other data is published through it.
    spawn_ctrlc_handler(runtime, [stop] { stop->store(true, std::memory_order_relaxed); });

    rt::consume::ConsumeConfig config;
    config.session_config = bench_session_config(options.url, options.token, options.display_id,
                                                 options.connector_id, options.heartbeat_s);
    config.local_media_id = options.media_id;
    config.timecode_offset_ms = static_cast<double>(options.timecode_offset_ms);
    config.session_rate = declared;
    config.configured_rate = declared;
    auto source = rt::consume::ObsSource::midi(std::move(channel.second));
    auto uplink = rt::consume::run_consume(std::move(config), engine, clock, stop, std::move(source));
    co_await std::move(uplink);

    // The port was opened with this clock, so it is released before the clock is stopped.
    input->reset();
    clock->stop();
    co_await clock->stopped(rt::kClockStopLimit);
    co_return common::ok();
}

}  // namespace

common::Status run_consume_cmd(const cli::Consume& options) {
    std::optional<brenovalt_mtc::FrameRate> declared;
    // Without a label the rate stays empty, and the engine and both rate settings receive no
    // declared rate. An unknown label would look the same, hence the need to validate it
    // beforehand.
    if (options.frame_rate) declared = brenovalt_mtc::frame_rate_from_wire_label(*options.frame_rate);
    rt::Executor runtime;
    return runtime.block_on(consume_body(runtime, options, declared));
}

}  // namespace bv_gateway::commands
