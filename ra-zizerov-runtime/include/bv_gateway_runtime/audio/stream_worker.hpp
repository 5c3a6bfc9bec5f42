#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_runtime/audio/ltc_capture.hpp"
#include "bv_gateway_runtime/audio/ltc_synth.hpp"
#include "bv_gateway_runtime/audio/realtime_context.hpp"
#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::audio {

// Builds a stream for a sample format (32-bit float or 16-bit integer) whose
// callbacks log through the context.
using StreamBuilder = std::function<common::Result<std::unique_ptr<AudioStream>>(
    SampleFormat, std::shared_ptr<RealtimeContext>)>;

// Streams that do not reach their device: each worker given the count adds
// one while its stream has failed or its device is gone, and takes it back
// when the device returns or the worker ends.
using DownCount = std::shared_ptr<std::atomic<std::uint32_t>>;

// One running audio stream, owned by a thread of its own. The thread builds
// and starts the stream, then wakes every 200 ms (or when stopped) to look at
// its stop flag, report run-time stream errors, follow whether the stream
// reaches its device (logging when the device goes and when it is attached
// again, and keeping the down count, when one is given), count the stream
// among the stalled ones while its callbacks, having run, have not run for a
// while (when a stall count is given) and write the callbacks' log lines;
// dropping the worker stops the stream and joins the thread. Stopping a
// stream is bounded (see the audio stream layer), so neither waits long on a
// device that went away.
class StreamWorker {
public:
    // A stream whose callbacks stopped for longer than this has stalled.
    static constexpr std::chrono::milliseconds kStallAfter{400};

    // Starts the thread and waits for its start report as long as for a JACK
    // client's open, or less once the process is ending; a stream not started
    // by then is an error, and the thread is left to stop it and end once
    // the device answers. `role` names the stream in log lines ("LTC output").
    // `while_stalled` (when given) runs on the thread at every look while the
    // stream has stalled.
    [[nodiscard]] static common::Result<StreamWorker> spawn(
        std::string device_name, std::string role, SampleFormat format, StreamBuilder build,
        DownCount down_count = nullptr, std::shared_ptr<std::atomic<std::uint32_t>> stall_count = nullptr,
        std::function<void()> while_stalled = nullptr);

    StreamWorker(StreamWorker&&) noexcept = default;
    StreamWorker& operator=(StreamWorker&&) noexcept = delete;
    ~StreamWorker();

    [[nodiscard]] const std::string& device_name() const { return device_name_; }

    // Worker threads of the process that have not ended, those left to stop
    // a stream that did not start in time included.
    [[nodiscard]] static std::size_t threads_running();

    static constexpr std::chrono::milliseconds kWakePeriod{200};

private:
    struct Control {
        std::atomic<bool> stop{false};
        std::mutex mutex;  // guards `woken`; taken only by the worker thread and its owner
        std::condition_variable wake;
        bool woken = false;
    };

    StreamWorker(std::string device_name, std::shared_ptr<Control> control, std::thread thread)
        : device_name_(std::move(device_name)), control_(std::move(control)), thread_(std::move(thread)) {}

    std::string device_name_;
    std::shared_ptr<Control> control_;
    std::thread thread_;
};

// An LTC output stream rendering the output engine's leg. The host given
// must outlive the worker.
class LtcOutputWorker {
public:
    // Follows the first LTC leg of the plan.
    [[nodiscard]] static common::Result<LtcOutputWorker> start(AudioHost& host, std::string_view query,
                                                               SharedEngine engine,
                                                               std::shared_ptr<const RefClock> clock,
                                                               bool differential);
    // Follows the leg whose output id is the resolved device name; counts in
    // `down_count` (when given) while the stream fails or its device is gone,
    // and in `stall_count` (when given) while its server runs no cycles.
    [[nodiscard]] static common::Result<LtcOutputWorker> start_leg(
        AudioHost& host, std::string_view query, SharedEngine engine, std::shared_ptr<const RefClock> clock,
        bool differential, DownCount down_count = nullptr,
        std::shared_ptr<std::atomic<std::uint32_t>> stall_count = nullptr);
    // The same on the system's audio host.
    [[nodiscard]] static common::Result<LtcOutputWorker> start(std::string_view query, SharedEngine engine,
                                                               std::shared_ptr<const RefClock> clock,
                                                               bool differential);
    [[nodiscard]] static common::Result<LtcOutputWorker> start_leg(
        std::string_view query, SharedEngine engine, std::shared_ptr<const RefClock> clock, bool differential,
        DownCount down_count = nullptr, std::shared_ptr<std::atomic<std::uint32_t>> stall_count = nullptr);

    [[nodiscard]] const std::string& device_name() const { return worker_.device_name(); }

private:
    explicit LtcOutputWorker(StreamWorker worker) : worker_(std::move(worker)) {}
    static common::Result<LtcOutputWorker> start_impl(
        AudioHost& host, std::string_view query, SharedEngine engine, std::shared_ptr<const RefClock> clock,
        bool differential, bool follow_leg, DownCount down_count,
        std::shared_ptr<std::atomic<std::uint32_t>> stall_count);
    StreamWorker worker_;
};

// An LTC input stream sending one LtcObs per decoded frame and telling its
// channel how far it has heard the source; while the stream has stalled, its
// source counts as heard up to now. The host given must outlive the worker.
class LtcInputWorker {
public:
    [[nodiscard]] static common::Result<LtcInputWorker> start(
        AudioHost& host, std::string_view query, std::optional<brenovalt_mtc::FrameRate> declared,
        std::shared_ptr<const RefClock> clock, LtcObsChannel::Sender tx);
    [[nodiscard]] static common::Result<LtcInputWorker> start(
        std::string_view query, std::optional<brenovalt_mtc::FrameRate> declared,
        std::shared_ptr<const RefClock> clock, LtcObsChannel::Sender tx);

    [[nodiscard]] const std::string& device_name() const { return worker_.device_name(); }

private:
    explicit LtcInputWorker(StreamWorker worker) : worker_(std::move(worker)) {}
    StreamWorker worker_;
};

}  // namespace bv_gateway_runtime::audio
