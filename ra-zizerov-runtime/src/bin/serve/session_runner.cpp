/*
 * Builds one configured session, runs it and takes it down again. The entry point at the end
 * settles credential, generation and clock, then awaits either the generate path (LTC workers plus
 * a MIDI emitter thread) or the consume path (one LTC or MIDI input feeding a channel). Both paths
 * create a locked engine, publish a view in the shared state and wait in `run_until_restart`. Each
 * session has its own atomic stop flag; teardown sets it first, then ends threads and devices, and
 * the clock goes last because the others use it.
 */
#include "serve/session_runner.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_core/input/input_engine.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "bv_gateway_runtime/clock/bvtime_clock.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/config/generation.hpp"
#include "bv_gateway_runtime/config/paths.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/consume/mapping_intake.hpp"
#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/consume/source_uplink.hpp"
#include "bv_gateway_runtime/emitter.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/provision/exchange.hpp"
#include "bv_gateway_runtime/session/output_session.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "common/broken_invariant.hpp"
#include "common/log.hpp"
#include "serve/until_restart.hpp"

namespace bv_gateway {
namespace {

namespace core = bv_gateway_core;
namespace rt = bv_gateway_runtime;
using brenovalt_mtc::FrameRate;

constexpr std::string_view kTarget = "bv_gateway";
constexpr std::size_t kInputChannelCapacity = 4096;
// Used when an MTC output names neither a port nor a virtual port.
const char* const kDefaultVirtualPort = "Brenovalt TC";

// Stops the clock once, on every way out of the runner.
class StopClockOnExit {
public:
    explicit StopClockOnExit(std::shared_ptr<rt::RefClock> clock) : clock_(std::move(clock)) {}
    StopClockOnExit(const StopClockOnExit&) = delete;
    StopClockOnExit& operator=(const StopClockOnExit&) = delete;
    ~StopClockOnExit() { clock_->stop(); }

private:
    std::shared_ptr<rt::RefClock> clock_;
};

// With `manual_clock` set, the URLs, cache paths and certificate setting are not looked at. Either
// way the caller has to stop the clock it gets.
std::shared_ptr<rt::RefClock> start_clock(const std::filesystem::path& config_path,
                                          const rt::Bvtime& bvtime) {
    if (bvtime.manual_clock) {
        common::log::warn(kTarget,
                          "running on the LOCAL clock (bvtime.manual_clock): reported clock quality is "
                          "fabricated \u2014 bench use only");
        return std::make_shared<rt::ManualClock>(0.0);
    }
    rt::BvtimeClockConfig clock_config;
    clock_config.wt_url = bvtime.wt_url;
    clock_config.ws_url = bvtime.ws_url;
    clock_config.freq_seed_path = rt::config::freq_seed_path(config_path);
    clock_config.config_plane_url = bvtime.resolve_config_plane_url();
    clock_config.config_cache_path = rt::config::client_config_cache_path(config_path);
    clock_config.skip_cert_verify = bvtime.skip_cert_verify;
    return rt::BvtimeClock::start(std::move(clock_config));
}

FrameRate validated_rate(std::optional<FrameRate> rate) {
    // The supervisor runs only configurations whose `problems()` list is empty, so a missing rate
    // here is a programming error and not a setup failure to retry.
    if (!rate) common::broken_invariant("leg frame rate validated by problems()");
    return *rate;
}

// What a generate session opened, in configuration order.
struct OpenedOutputs {
    // `legs` and `labels` get one entry per output, at matching positions, while `destinations`
    // and `ltc_workers` split the outputs by kind. The list LTC, MTC, MTC gives three legs, two
    // destinations and one worker.
    std::vector<core::OutputLeg> legs;
    std::vector<std::string> labels;
    std::vector<std::unique_ptr<rt::midi::MidiSink>> destinations;
    std::deque<rt::audio::LtcOutputWorker> ltc_workers;

    // LTC workers first, each stopped and joined, in list order.
    void close_ltc() {
        // Popping destroys one worker completely before the next, an order the deque's own
        // destructor does not promise. A repeated call finds the deque empty and does nothing.
        while (!ltc_workers.empty())
            ltc_workers.pop_front();
    }
};

// Opens the outputs one by one and stops at the first failure, so a session gets all of its
// outputs or none.
common::Result<OpenedOutputs> open_outputs(const std::vector<rt::Output>& outputs,
                                           const bv_gateway_runtime::SharedEngine& engine,
                                           const std::shared_ptr<rt::RefClock>& clock,
                                           const std::shared_ptr<rt::session::OutputFailures>& failures) {
    OpenedOutputs opened;
    for (const rt::Output& output : outputs) {
        const FrameRate rate =
            validated_rate(brenovalt_mtc::frame_rate_from_wire_label(output.frame_rate_label()));
        // The stall counter is passed as an aliasing shared_ptr: it points at `ltc_stalled` but
        // owns a share of the whole `failures` object, so the counter lives as long as the worker
        // keeps that pointer.
        if (const rt::Output::Ltc* ltc = output.ltc()) {
            auto worker = rt::audio::LtcOutputWorker::start_leg(
                ltc->device, engine, clock, ltc->differential,
                rt::audio::DownCount(failures, &failures->ltc_outputs_down),
                std::shared_ptr<std::atomic<std::uint32_t>>(failures, &failures->ltc_stalled));
            if (!worker) {
                // Workers started for earlier entries are ended before the error goes up; sinks
                // opened so far are released with `opened`.
                opened.close_ltc();
                return std::move(worker).error();
            }
            // Kept as a local because the label must be formatted before the name is moved into
            // the leg.
            std::string name = worker->device_name();
            opened.labels.push_back(fmt::format("LTC {} \u00b7 {}", name, rate));
            opened.legs.push_back(core::OutputLeg{std::move(name), core::OutputKind::Ltc, rate});
            opened.ltc_workers.push_back(std::move(*worker));
            continue;
        }
        // What is not LTC has to be MTC here. A named port must already exist to be opened,
        // whereas without a name a virtual port is created.
        const rt::Output::Mtc& mtc = *output.mtc();
        auto sink =
            mtc.port ? rt::midi::MidiPortSink::open_by_name(*mtc.port)
                     : rt::midi::MidiPortSink::create_virtual(mtc.virtual_port.value_or(kDefaultVirtualPort));
        if (!sink) {
            opened.close_ltc();
            return std::move(sink).error();
        }
        std::string name = (*sink)->name();
        common::log::info(kTarget, "MIDI output: {} @ {}", name, rate);
        opened.labels.push_back(fmt::format("MTC {} \u00b7 {}", name, rate));
        opened.legs.push_back(core::OutputLeg{std::move(name), core::OutputKind::Mtc, rate});
        opened.destinations.push_back(std::move(*sink));
    }
    return opened;
}

// The separator goes in only once there is text before it: no labels give an empty string, and a
// single label comes back unchanged.
std::string joined(const std::vector<std::string>& labels) {
    std::string text;
    for (const std::string& label : labels) {
        if (!text.empty()) text += " \u00b7 ";
        text += label;
    }
    return text;
}

// Errors are returned only before the view is published; after that the session's end counts as
// success. `shared` and `config` are references, so the caller must keep both alive until this
// coroutine ends.
boost::asio::awaitable<common::Status> run_generate(rt::Shared& shared, const rt::GatewayConfig& config,
                                                    rt::session::SessionConfig settings,
                                                    std::shared_ptr<rt::RefClock> clock,
                                                    std::shared_ptr<std::atomic<bool>> stop) {
    std::vector<rt::Output> outputs = config.effective_outputs();
    // An empty list is replaced by one default MTC output, so a generate session has at least one
    // leg.
    if (outputs.empty()) outputs.push_back(rt::Output{rt::Output::Mtc{}});

    // Shared between the LTC workers, the emitter thread, the session and the published view,
    // hence the lock around it.
    auto engine =
        std::make_shared<bv_gateway_runtime::LockedOutputEngine>("engine lock", core::OutputEngineTuning{});
    auto send_failures = std::make_shared<rt::session::OutputFailures>();

    auto opened = open_outputs(outputs, engine, clock, send_failures);
    if (!opened) co_return std::move(opened).error();
    settings.legs = opened->legs;

    std::thread emitter_thread;
    // With LTC outputs alone there are no sinks and no thread is started; `joinable()` is then
    // false at teardown.
    if (!opened->destinations.empty()) {
        try {
            // The thread holds its own shares of engine, flag and failure record, so the plain
            // references given to `run_multi` stay valid while it runs. `mutable` is needed to
            // move the sinks out of the capture.
            emitter_thread = std::thread(
                [engine, clock, sinks = std::move(opened->destinations), stop, send_failures]() mutable {
                    rt::emitter::run_multi(*engine, clock, std::move(sinks), *stop, nullptr,
                                           send_failures->midi_sends, &send_failures->midi_condition);
                });
        } catch (const std::system_error& failure) {
            // std::thread throws system_error when no thread can be created, and by then the LTC
            // workers are already running.
            opened->close_ltc();
            co_return common::Error(fmt::format("could not start the emitter thread: {}", failure.what()));
        }
    }
    // An exception from the session skips the explicit join below, and destroying a joinable
    // std::thread terminates the process. Declared after the thread, this guard is destroyed
    // before it.
    const rt::emitter::JoinOnExit join_on_exit(emitter_thread, *stop);

    // Reads `settings.monitor`, so it has to come before `settings` is moved into the session.
    rt::SessionView::Generate view{joined(opened->labels), opened->legs,    engine, clock,
                                   send_failures,          settings.monitor};
    *shared.session.lock() = rt::SessionView{std::move(view)};

    auto session = rt::session::run_session(std::move(settings), engine, clock, stop, send_failures);
    co_await run_until_restart(std::move(session), *shared.restart_signal, stop);

    // `run_until_restart` sets the flag only on a restart signal. When the session ends by itself
    // it is still clear, and the emitter would not be told to stop before the join.
    stop->store(true, std::memory_order_relaxed);
    if (emitter_thread.joinable()) {
        // join() blocks, so it runs away from the coroutine's own thread. Capturing the thread by
        // reference works because this coroutine waits for the join to finish.
        auto join = [&emitter_thread] { emitter_thread.join(); };
        co_await rt::Executor::current()->spawn_blocking(std::move(join));
    }
    // The workers were given the clock, which the caller stops only after this coroutine has
    // returned.
    opened->close_ltc();
    co_return common::ok();
}

boost::asio::awaitable<common::Status> run_consume(rt::Shared& shared, const rt::GatewayConfig& config,
                                                   rt::session::SessionConfig settings,
                                                   std::shared_ptr<rt::RefClock> clock,
                                                   std::shared_ptr<std::atomic<bool>> stop) {
    const std::optional<FrameRate> configured =
        config.consume.frame_rate ? brenovalt_mtc::frame_rate_from_wire_label(*config.consume.frame_rate)
                                  : std::nullopt;
    // Worked out once from a snapshot, so the LTC reader, the engine and the session start with
    // the same rate even if the mapping changes meanwhile.
    const std::optional<FrameRate> declared =
        rt::consume::effective_declared_rate(shared.mapping.snapshot(), configured);

    // One of the two inputs is filled below. They are declared at this level so that the open
    // device lasts as long as the session reading from it.
    std::optional<rt::audio::LtcInputWorker> ltc_input;
    std::unique_ptr<rt::midi::MidiPortSource> midi_input;
    std::optional<rt::consume::ObsSource> source;
    std::string label;
    bool from_ltc = false;
    // Audio wins: when both an audio device and a MIDI input are configured, the MIDI input is not
    // opened.
    if (config.audio.input_device) {
        auto channel = rt::audio::LtcObsChannel::make(kInputChannelCapacity);
        auto worker = rt::audio::LtcInputWorker::start(*config.audio.input_device, declared, clock,
                                                       std::move(channel.first));
        if (!worker) co_return std::move(worker).error();
        label = fmt::format("LTC {}", worker->device_name());
        common::log::info(kTarget, "LTC input: {}", worker->device_name());
        ltc_input.emplace(std::move(*worker));
        source.emplace(rt::consume::ObsSource::ltc(std::move(channel.second)));
        from_ltc = true;
    } else {
        if (!config.midi.midi_in) common::broken_invariant("MIDI input validated by problems()");
        auto channel = rt::midi::MidiInChannel::make(kInputChannelCapacity);
        auto port =
            rt::midi::MidiPortSource::open_by_name(*config.midi.midi_in, clock, std::move(channel.first));
        if (!port) co_return std::move(port).error();
        label = fmt::format("MTC {}", (*port)->name());
        common::log::info(kTarget, "MIDI input: {}", (*port)->name());
        midi_input = std::move(*port);
        source.emplace(rt::consume::ObsSource::midi(std::move(channel.second)));
    }

    auto engine = std::make_shared<common::LabelledMutex<core::InputEngine>>(
        "engine lock",
        from_ltc ? core::InputEngine::for_ltc(declared) : core::InputEngine::for_mtc(declared));

    rt::consume::ConsumeConfig consume_config;
    consume_config.session_config = std::move(settings);
    consume_config.local_media_id = config.effective_consume_media_id();
    consume_config.mapping = shared.mapping;
    consume_config.timecode_offset_ms = static_cast<double>(config.consume.timecode_offset_ms);
    consume_config.session_rate = declared;
    consume_config.configured_rate = configured;

    // Built before `consume_config` is moved into the session, since it takes the media id,
    // monitor and offset from it.
    rt::SessionView::Consume view{label,
                                  consume_config.local_media_id,
                                  engine,
                                  clock,
                                  consume_config.session_config.monitor,
                                  shared.mapping,
                                  consume_config.timecode_offset_ms};
    *shared.session.lock() = rt::SessionView{std::move(view)};

    auto session =
        rt::consume::run_consume(std::move(consume_config), engine, clock, stop, std::move(*source));
    co_await run_until_restart(std::move(session), *shared.restart_signal, stop);

    stop->store(true, std::memory_order_relaxed);
    // The session reading the channel has ended by now, so closing the input takes nothing away
    // from it. The reset of the unused one does nothing.
    midi_input.reset();
    ltc_input.reset();
    co_return common::ok();
}

}  // namespace

boost::asio::awaitable<common::Status> run_configured_session(std::shared_ptr<rt::Shared> shared,
                                                              rt::GatewayConfig config) {
    rt::session::SessionConfig settings;
    // A resolved token takes precedence over the pairing exchange. With neither, the session ends
    // here, before a generation is requested or a clock started.
    if (std::optional<std::string> token = config.resolve_token()) {
        settings.token = std::move(*token);
    } else if (config.provisioned()) {
        settings.exchange.emplace(rt::provision::bootstrap_url(), config.authority.device_token.value_or(""));
    } else {
        co_return common::Error("no credential: pair the bridge or set authority.token");
    }
    settings.authority_url = config.authority.url;
    settings.display_id = config.authority.display_id;
    settings.connector_id = config.authority.connector_id;
    settings.heartbeat = rt::session::heartbeat_from_seconds(config.authority.heartbeat_s);
    // Requested on each attempt that has a credential, so a retry after an output failed to open
    // requests another.
    settings.connector_generation = rt::config::next_connector_generation(shared->config_path);

    std::shared_ptr<rt::RefClock> clock = start_clock(shared->config_path, config.bvtime);
    // Covers an exception leaving the session. On the normal path the explicit stop below comes
    // first and this calls `stop` a second time, so a clock has to accept repeated stops.
    const StopClockOnExit stop_clock(clock);
    auto stop = std::make_shared<std::atomic<bool>>(false);

    // An asio awaitable does not run until it is awaited. The chosen one refers to `*shared` and
    // `config`, which stay alive as parameters of this coroutine.
    auto session = config.mode == rt::Mode::Consume
                       ? run_consume(*shared, config, std::move(settings), clock, stop)
                       : run_generate(*shared, config, std::move(settings), clock, stop);
    const common::Status outcome = co_await std::move(session);
    // The clock's connection closes before the next session's clock starts,
    // or the process ends.
    clock->stop();
    co_await clock->stopped(rt::kClockStopLimit);
    co_return outcome;
}

}  // namespace bv_gateway
