#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "bv_gateway_core/engine/midi_event.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/engines.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime::emitter {

// The send-time errors of one bench run (send time − due time, ms, the send
// time being when the event was handed to its sink), behind the "stats lock".
struct JitterStats {
    std::vector<double> samples;

    // (p50, p99, max) of the absolute errors; none without samples.
    [[nodiscard]] std::optional<std::tuple<double, double, double>> summary() const;
};

using SharedJitter = common::LabelledMutex<JitterStats>;

// Where the loop takes its due events from: the output engine, or a test's script.
class EventSource {
public:
    virtual ~EventSource() = default;
    // The events due at `now` (in due order, in place of out's contents) and
    // the next due time, read together.
    virtual std::optional<double> pop_due(double now, std::vector<bv_gateway_core::MidiEvent>& out) = 0;
    // Restarts the timeline's MTC at the position now, a full frame first,
    // after what was already handed out.
    virtual void rejoin(double now) = 0;
};

// How the loop waits: the thread's own sleep and yield, or a test's.
class Pacer {
public:
    virtual ~Pacer() = default;
    virtual void sleep(std::chrono::microseconds duration) = 0;
    virtual void yield() = 0;
};

// Sends the engine's due events to the sinks (by output id; every event to
// the only sink when there is one) until the stop flag is set, keeping the
// largest count of consecutive send failures over the sinks in
// `send_failures` after every batch and, in `condition` when given, the
// worst of the sinks' conditions at every round. When every sink places
// events at their due instants itself, each event is handed over ahead of
// its due time and the loop sleeps in between; otherwise each is sent at its
// due time, the last few milliseconds of every wait spent spinning. Events of
// a sink whose server stalled are held back (dropped); once a sink lost
// messages so, the timeline's MTC is restarted at the current position.
// Releases the sinks when it returns.
void run_multi(LockedOutputEngine& engine, std::shared_ptr<const RefClock> clock,
               std::vector<std::unique_ptr<midi::MidiSink>> sinks, const std::atomic<bool>& stop,
               std::shared_ptr<SharedJitter> jitter, std::atomic<std::uint32_t>& send_failures,
               std::atomic<midi::PortCondition>* condition = nullptr);

void run(LockedOutputEngine& engine, std::shared_ptr<const RefClock> clock,
         std::unique_ptr<midi::MidiSink> sink, const std::atomic<bool>& stop,
         std::shared_ptr<SharedJitter> jitter, std::atomic<std::uint32_t>& send_failures,
         std::atomic<midi::PortCondition>* condition = nullptr);

// Sets the stop flag and joins the loop's thread if it still runs when the
// guard goes: an exception leaving the code that started the thread must not
// destroy it joinable (that ends the process). The ordinary end joins the
// thread itself, off the executor, before the guard goes.
class JoinOnExit {
public:
    JoinOnExit(std::thread& thread, std::atomic<bool>& stop) noexcept : thread_(thread), stop_(stop) {}
    ~JoinOnExit() {
        if (!thread_.joinable()) return;
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;

private:
    std::thread& thread_;
    std::atomic<bool>& stop_;
};

// The loop itself, on any event source and pacer.
void run_loop(EventSource& events, const RefClock& clock, std::vector<std::unique_ptr<midi::MidiSink>> sinks,
              const std::atomic<bool>& stop, SharedJitter* jitter, std::atomic<std::uint32_t>& send_failures,
              std::atomic<midi::PortCondition>* condition, Pacer& pacer);

}  // namespace bv_gateway_runtime::emitter
