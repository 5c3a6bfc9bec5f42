/*
 * Runs an audio stream on a thread of its own, which builds, starts, watches and drops it while
 * the starter waits for a report. LtcOutputWorker and LtcInputWorker find a device, settle its
 * config and hand StreamWorker::spawn a builder, which runs on that thread and is answered for
 * through a promise. The thread then loops until told to stop, keeping the down and stall counts
 * through DownMark and StallReport and servicing the realtime context. Starter and thread share a
 * Control with the stop flag and the wake signal, which the destructor sets before it joins.
 */
#include "bv_gateway_runtime/audio/stream_worker.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "bv_gateway_runtime/audio/devices.hpp"
#include "bv_gateway_runtime/audio/ltc_env.hpp"
#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common/log.hpp"

namespace bv_gateway_runtime::audio {
namespace {

// Worker threads not ended yet; never destroyed, as a thread left to stop a
// stream may end while the process exits.
std::atomic<std::size_t> running_threads{0};

constexpr const char* kUnknownName = "unknown";
// How long a stream is waited for to open and start, and how often the wait
// looks whether the process is ending.
constexpr std::chrono::milliseconds kStartWait = midi::jack_lifecycle::kOpenWait;
constexpr std::chrono::milliseconds kStartPoll{20};

// Whether a worker's stream is down, kept in the down count it was given.
class DownMark {
public:
    explicit DownMark(DownCount count) : count_(std::move(count)) {}
    // A copy would carry the flag along and take the same 1 off the shared count twice.
    DownMark(const DownMark&) = delete;
    DownMark& operator=(const DownMark&) = delete;
    // Gives back this worker's 1 when its thread ends, so a worker stopped while its device is
    // away leaves the shared count as it found it.
    ~DownMark() { set(false); }

    // Touches the count only when the state changes, so one worker adds at most 1 however often it
    // reports the same state. With a null count just the flag is kept.
    void set(bool down) {
        if (down == down_) return;
        down_ = down;
        if (!count_) return;
        if (down) {
            count_->fetch_add(1, std::memory_order_acq_rel);
        } else {
            count_->fetch_sub(1, std::memory_order_acq_rel);
        }
    }

private:
    DownCount count_;
    bool down_ = false;
};

// Counts a stream among the stalled ones while its callbacks, having run,
// have not run for StreamWorker::kStallAfter, and logs each stall and return;
// runs `while_stalled` (when given) at every look while it has stalled.
class StallReport {
public:
    StallReport(std::string name, std::shared_ptr<std::atomic<std::uint32_t>> count,
                std::function<void()> while_stalled)
        : name_(std::move(name)), count_(std::move(count)), while_stalled_(std::move(while_stalled)) {}
    StallReport(const StallReport&) = delete;
    StallReport& operator=(const StallReport&) = delete;
    // The flag is only ever set when there is a count, so no null check is needed here.
    ~StallReport() {
        if (stalled_) count_->fetch_sub(1, std::memory_order_relaxed);
    }

    void look(const RealtimeContext& context) {
        if (!count_ && !while_stalled_) return;
        const auto last = context.last_callback_ns.load(std::memory_order_relaxed);
        // Zero means no callback has run yet; such a stream is still starting and does not count
        // as stalled.
        if (last == 0) return;
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        const bool stalled = now - last > std::chrono::nanoseconds(StreamWorker::kStallAfter).count();
        // Comes before the test for a change, so it runs at every look during a stall and not just
        // the first, and also when there is no count.
        if (stalled && while_stalled_) while_stalled_();
        // Without a count this returns before the flag changes, so stalls are then neither logged
        // nor counted.
        if (stalled == stalled_ || !count_) return;
        stalled_ = stalled;
        if (stalled) {
            count_->fetch_add(1, std::memory_order_relaxed);
            common::log::warn(kLogTarget, "LTC output {} stalled: its server runs no cycles", name_);
        } else {
            count_->fetch_sub(1, std::memory_order_relaxed);
            common::log::info(kLogTarget, "LTC output {} runs again, at the current position", name_);
        }
    }

private:
    std::string name_;
    std::shared_ptr<std::atomic<std::uint32_t>> count_;
    std::function<void()> while_stalled_;
    bool stalled_ = false;
};

}  // namespace

// Starts the thread, then blocks until it reports that the stream runs or failed, or until the
// wait runs out. The builder runs at most once, on the new thread. A reported failure joins the
// thread before returning; a wait that runs out detaches it, so whatever the builder refers to
// must outlive this call.
common::Result<StreamWorker> StreamWorker::spawn(std::string device_name, std::string role,
                                                 SampleFormat format, StreamBuilder build,
                                                 DownCount down_count,
                                                 std::shared_ptr<std::atomic<std::uint32_t>> stall_count,
                                                 std::function<void()> while_stalled) {
    // Shared, because a detached thread goes on reading the stop flag after this call has
    // returned.
    auto control = std::make_shared<Control>();
    std::promise<common::Status> report;
    std::future<common::Status> started = report.get_future();

    // StallReport can be neither copied nor moved, so a shared pointer holds it to let the work
    // move into the thread.
    auto work = [control, device_name, role = std::move(role), format, build = std::move(build),
                 report = std::move(report), down_count = std::move(down_count),
                 stalls = std::make_shared<StallReport>(device_name, std::move(stall_count),
                                                        std::move(while_stalled))]() mutable {
        DownMark down(std::move(down_count));
        bool device_gone = false;
        auto context = std::make_shared<RealtimeContext>();
        // Sets the debug flag before the stream exists, so the first callback already finds it
        // right.
        context->service();
        std::unique_ptr<AudioStream> stream;
        try {
            // The builders below take whatever is not F32 for I16, so any other format has to be
            // turned away here.
            if (format != SampleFormat::F32 && format != SampleFormat::I16) {
                report.set_value(
                    common::Error(fmt::format("unsupported audio sample format {}", short_name(format))));
                return;
            }
            auto built = build(format, context);
            if (!built) {
                report.set_value(std::move(built).error());
                return;
            }
            stream = std::move(*built);
            if (auto status = stream->start(); !status) {
                report.set_value(common::Error(fmt::format("stream start: {}", status.error().one_line())));
                return;
            }
            report.set_value({});
        } catch (...) {
            // The promise goes unfulfilled: the starter reports the worker dead.
            return;
        }
        // If the starter gave up while the stream was opening, stop is already set: the loop is
        // skipped and the late stream is dropped at once.
        while (!control->stop.load(std::memory_order_relaxed)) {
            {
                std::unique_lock lock(control->mutex);
                // The predicate catches a wake sent before the wait began; without a wake, the
                // wait ends after kWakePeriod and the pass runs anyway.
                control->wake.wait_for(lock, kWakePeriod, [&] { return control->woken; });
                control->woken = false;
            }
            // Nothing in this loop builds a second stream, so after a drop the thread only
            // services its context and stays counted as down until it is stopped.
            if (stream && stream->check()) {
                // Counted before the stream is dropped: stopping one whose device went away may take long.
                down.set(true);
                stream.reset();
            } else if (stream) {
                const bool reached = stream->reaches_device();
                // Equality marks a change. With device_gone false, reached false matches, so the
                // loss is logged and counted once; the next look has device_gone true and reached
                // false, which differ, so nothing happens; when reached turns true they match
                // again and the return is logged.
                if (reached == device_gone) {
                    device_gone = !reached;
                    down.set(device_gone);
                    if (device_gone) {
                        common::log::warn(kLogTarget, "{}: {} went away — attaching it again when it returns",
                                          role, device_name);
                    } else {
                        common::log::info(kLogTarget, "{}: {} is back — attached again", role, device_name);
                    }
                }
            }
            if (stream) stalls->look(*context);
            context->service();
        }
        // The stream goes first so that the last service also drains what its callbacks logged up
        // to the end.
        stream.reset();
        context->service();
    };
    // The work and all it holds end before the count drops, so that whoever
    // sees the count fall sees everything the thread did.
    running_threads.fetch_add(1, std::memory_order_relaxed);
    std::thread thread;
    try {
        thread = std::thread([work = std::move(work)]() mutable {
            {
                auto running = std::move(work);
                running();
            }
            // Release pairs with the acquire load in threads_running().
            running_threads.fetch_sub(1, std::memory_order_release);
        });
    } catch (...) {
        // No thread was made, so nothing else would take back the 1 added above.
        running_threads.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }

    // A device that does not answer (a JACK server that stopped meanwhile)
    // is waited for as long as a JACK client's open, less once the process is
    // ending; the thread is then left to stop the stream and end once the
    // device answers.
    const auto asked = std::chrono::steady_clock::now();
    // The deadline is worked out anew on each pass because it moves closer once the process begins
    // to end; with a 20 ms poll that is noticed within about 20 ms.
    while (started.wait_for(kStartPoll) != std::future_status::ready) {
        const auto deadline = midi::jack_lifecycle::deadline(asked, kStartWait);
        if (std::chrono::steady_clock::now() < deadline) continue;
        // Set before the detach, so the thread drops its stream once the device answers. Its late
        // report is simply not read.
        control->stop.store(true, std::memory_order_relaxed);
        thread.detach();
        // A deadline short of the full wait means the process is ending, which gets its own
        // message.
        if (deadline < asked + kStartWait)
            return common::Error("the audio device had not started when the bridge began to end");
        return common::Error(fmt::format("the audio device did not start within {} ms", kStartWait.count()));
    }
    common::Status outcome;
    try {
        // The promise lives inside the work, so work that ends without reporting destroys it, and
        // get() throws a broken promise instead of blocking forever.
        outcome = started.get();
    } catch (const std::future_error&) {
        outcome = common::Error("audio worker died during startup");
    }
    if (!outcome) {
        // The report is sent before the thread has dropped a stream that failed to start; the join
        // waits for that too.
        thread.join();
        return std::move(outcome).error();
    }
    return StreamWorker(std::move(device_name), std::move(control), std::move(thread));
}

// A caller that sees the count fall also sees all that the ended thread did, including dropping
// its stream.
std::size_t StreamWorker::threads_running() {
    return running_threads.load(std::memory_order_acquire);
}

StreamWorker::~StreamWorker() {
    if (!control_) return;  // moved from
    // Set before the mutex is taken, so a thread that sees woken under that mutex also sees stop,
    // although the store itself is relaxed.
    control_->stop.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) {
        {
            std::lock_guard lock(control_->mutex);
            // Without this flag, a notify sent while the thread is busy between waits would be
            // lost and the join would last up to another kWakePeriod.
            control_->woken = true;
        }
        control_->wake.notify_one();
        // Returns only once the stream is gone, so it can block for as long as the device takes to
        // stop.
        thread_.join();
    }
}

// Shared by the four output starts. Finding the device and choosing its config happen on the
// caller's thread; only building and starting the stream move to the worker.
common::Result<LtcOutputWorker> LtcOutputWorker::start_impl(
    AudioHost& host, std::string_view query, SharedEngine engine, std::shared_ptr<const RefClock> clock,
    bool differential, bool follow_leg, DownCount down_count,
    std::shared_ptr<std::atomic<std::uint32_t>> stall_count) {
    auto device = find_device(host, query, true);
    if (!device) return std::move(device).error();
    const std::string name = host.name(*device).value_or(kUnknownName);
    auto default_config = host.default_config(*device, true);
    if (!default_config)
        return common::Error(fmt::format("audio output config: {}", default_config.error().one_line()));
    StreamConfig config = prefer_48k(host, *device, true, *default_config);

    // The ltc_env setting can only add differential drive; it does not switch off what the caller
    // asked for.
    if (!differential && ltc_env::differential()) differential = true;
    if (differential) common::log::info(kLogTarget, "LTC output: differential drive (odd channels inverted)");
    common::log::info(kLogTarget, "LTC output: {} @ {} Hz, {}, {} ch", name, config.sample_rate,
                      short_name(config.format), config.channels);
    if (const auto frames = ltc_env::fixed_buffer()) {
        config.fixed_buffer_frames = *frames;
        common::log::info(kLogTarget, "LTC output: fixed buffer {} frames", *frames);
    }
    // Stays empty for a plain start, so only a leg's builder receives the device's name.
    std::optional<std::string> leg;
    if (follow_leg) leg = name;

    const AudioDevice chosen = *device;
    // The builder keeps the host by reference, and spawn may leave its thread running after a wait
    // that ran out, so the host must outlive that thread as well as the worker.
    auto worker = StreamWorker::spawn(
        name, "LTC output", config.format,
        [&host, chosen, config, engine = std::move(engine), clock = std::move(clock), differential,
         leg = std::move(leg)](SampleFormat format, std::shared_ptr<RealtimeContext> context) {
            if (format == SampleFormat::F32) {
                return build_ltc_output<float>(host, chosen, config, engine, clock, differential, leg,
                                               std::move(context));
            }
            return build_ltc_output<std::int16_t>(host, chosen, config, engine, clock, differential, leg,
                                                  std::move(context));
        },
        std::move(down_count), std::move(stall_count));
    if (!worker) return std::move(worker).error();
    return LtcOutputWorker(std::move(*worker));
}

// Without counts, a stall of this output is not logged, though the loss and return of its device
// still are.
common::Result<LtcOutputWorker> LtcOutputWorker::start(AudioHost& host, std::string_view query,
                                                       SharedEngine engine,
                                                       std::shared_ptr<const RefClock> clock,
                                                       bool differential) {
    return start_impl(host, query, std::move(engine), std::move(clock), differential, false, nullptr,
                      nullptr);
}

// Both counts may be shared among several legs, as each worker adds and takes back only its own 1.
common::Result<LtcOutputWorker> LtcOutputWorker::start_leg(
    AudioHost& host, std::string_view query, SharedEngine engine, std::shared_ptr<const RefClock> clock,
    bool differential, DownCount down_count, std::shared_ptr<std::atomic<std::uint32_t>> stall_count) {
    return start_impl(host, query, std::move(engine), std::move(clock), differential, true,
                      std::move(down_count), std::move(stall_count));
}

common::Result<LtcOutputWorker> LtcOutputWorker::start(std::string_view query, SharedEngine engine,
                                                       std::shared_ptr<const RefClock> clock,
                                                       bool differential) {
    return start_impl(*system_host(), query, std::move(engine), std::move(clock), differential, false,
                      nullptr, nullptr);
}

common::Result<LtcOutputWorker> LtcOutputWorker::start_leg(
    std::string_view query, SharedEngine engine, std::shared_ptr<const RefClock> clock, bool differential,
    DownCount down_count, std::shared_ptr<std::atomic<std::uint32_t>> stall_count) {
    return start_impl(*system_host(), query, std::move(engine), std::move(clock), differential, true,
                      std::move(down_count), std::move(stall_count));
}

common::Result<LtcInputWorker> LtcInputWorker::start(AudioHost& host, std::string_view query,
                                                     std::optional<brenovalt_mtc::FrameRate> declared,
                                                     std::shared_ptr<const RefClock> clock,
                                                     LtcObsChannel::Sender tx) {
    auto device = find_device(host, query, false);
    if (!device) return std::move(device).error();
    const std::string name = host.name(*device).value_or(kUnknownName);
    auto default_config = host.default_config(*device, false);
    if (!default_config)
        return common::Error(fmt::format("audio input config: {}", default_config.error().one_line()));
    StreamConfig config = prefer_48k(host, *device, false, *default_config);
    common::log::info(kLogTarget, "LTC input: {} @ {} Hz, {}, {} ch", name, config.sample_rate,
                      short_name(config.format), config.channels);
    // Applied after the 48k preference, so a forced rate wins; the line logged above still shows
    // the rate it replaces.
    if (const auto rate = ltc_env::input_rate()) {
        common::log::info(kLogTarget, "LTC input: forcing {} Hz", *rate);
        config.sample_rate = *rate;
    }
    // Clears any fixed size the default config brought, as the buffer setting is read for outputs
    // only.
    config.fixed_buffer_frames.reset();

    const AudioDevice chosen = *device;
    // A stream that stalled delivers nothing until it runs again, and what it
    // delivers then is dated then: its source is heard to be silent up to now.
    std::function<void()> while_stalled = [hearing = tx.hearing_board(), clock] {
        // Runs on the worker's thread, and does nothing while the clock has no time to give. The
        // board is taken from tx before tx is moved away below, and the clock is copied because
        // the builder takes the original.
        if (const auto now = clock->now_ref_ms(); now && hearing) hearing->heard_through(*now, *now);
    };
    // The builder must be copyable but runs once: it hands the one sender to
    // the capture, so the channel closes when the stream goes.
    auto sender = std::make_shared<LtcObsChannel::Sender>(std::move(tx));
    auto worker = StreamWorker::spawn(
        name, "LTC input", config.format,
        [&host, chosen, config, declared, clock = std::move(clock), sender = std::move(sender)](
            SampleFormat format, std::shared_ptr<RealtimeContext> context) {
            // The null counts passed below mean that a capture's stalls are not counted or logged;
            // they only run while_stalled.
            if (format == SampleFormat::F32) {
                return build_ltc_input<float>(host, chosen, config, declared, clock, std::move(*sender),
                                              std::move(context));
            }
            return build_ltc_input<std::int16_t>(host, chosen, config, declared, clock, std::move(*sender),
                                                 std::move(context));
        },
        nullptr, nullptr, std::move(while_stalled));
    if (!worker) return std::move(worker).error();
    return LtcInputWorker(std::move(*worker));
}

common::Result<LtcInputWorker> LtcInputWorker::start(std::string_view query,
                                                     std::optional<brenovalt_mtc::FrameRate> declared,
                                                     std::shared_ptr<const RefClock> clock,
                                                     LtcObsChannel::Sender tx) {
    return start(*system_host(), query, declared, std::move(clock), std::move(tx));
}

}  // namespace bv_gateway_runtime::audio
