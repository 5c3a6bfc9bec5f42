/*
 * Takes MIDI events from the output engine and hands them to their sinks on time. run and
 * run_multi adapt the engine and the thread's waits to the interfaces that run_loop works with.
 * Each pass of the loop reads the reference clock, looks at the sinks, pops what is due, sends it
 * and waits for the next event. If every sink schedules by itself, events are handed over early;
 * otherwise the loop sleeps until shortly before the due time and then yields until it is reached.
 */
#include <algorithm>
#include <limits>
#include <thread>

#include "bv_gateway_runtime/emitter.hpp"
#include "common/log.hpp"
#include "send_error_log.hpp"
#include "sink_watch.hpp"

namespace bv_gateway_runtime::emitter {
namespace {

constexpr const char* kTarget = "bv_gateway_runtime::emitter";
// The last stretch before a due time is spent yielding, because a sleep may last longer than
// asked.
constexpr double kSpinMs = 5.0;
// Caps a single sleep, so that the stop flag, the clock and the sinks are looked at again even
// when the next event is far off.
constexpr double kLongestSleepMs = 25.0;
constexpr auto kIdleSleep = std::chrono::milliseconds(25);
constexpr auto kNoClockSleep = std::chrono::milliseconds(50);
// Room for a late wake-up of this thread on top of what a scheduling sink asks.
constexpr double kWakeSlackMs = 20.0;
// A wake-up for a scheduling sink also hands over what falls due this much
// later, so that the loop wakes once for a few events.
constexpr double kBatchMs = 25.0;

std::chrono::microseconds to_duration(double ms) {
    return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0));
}

// How long before its due time the loop hands an event over: when every
// sink places events at their due instants itself, the longest lead any of
// them asks for plus room for a late wake-up; none when a sink sends at once
// (the loop then sends each event at its due time).
std::optional<double> hand_over_ahead_ms(const std::vector<std::unique_ptr<midi::MidiSink>>& sinks) {
    double ahead = 0.0;
    for (const auto& sink : sinks) {
        const auto lead = sink->schedule_lead_ms();
        if (!lead) return std::nullopt;
        ahead = std::max(ahead, *lead);
    }
    return ahead + kWakeSlackMs;
}

class EngineEvents final : public EventSource {
public:
    explicit EngineEvents(LockedOutputEngine& engine) : engine_(engine) {}
    // Popping and reading the next due time share one hold of the lock, so no other user of the
    // engine can change it in between.
    std::optional<double> pop_due(double now, std::vector<bv_gateway_core::MidiEvent>& out) override {
        auto engine = engine_.lock();
        engine->pop_due(now, out);
        return engine->next_due_ref_ms();
    }
    void rejoin(double at) override { engine_.lock()->rejoin(at); }

private:
    LockedOutputEngine& engine_;
};

class ThreadPacer final : public Pacer {
public:
    void sleep(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
    void yield() override { std::this_thread::yield(); }
};

// The sink of an event: the only one, else the first whose name is its output id.
midi::MidiSink* route(const std::vector<std::unique_ptr<midi::MidiSink>>& sinks,
                      const bv_gateway_core::MidiEvent& event, std::size_t& index) {
    if (sinks.size() == 1) {
        index = 0;
        return sinks.front().get();
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (event.output_id == sinks[i]->name()) {
            index = i;
            return sinks[i].get();
        }
    }
    return nullptr;
}

}  // namespace

void run_loop(EventSource& events, const RefClock& clock, std::vector<std::unique_ptr<midi::MidiSink>> sinks,
              const std::atomic<bool>& stop, SharedJitter* jitter, std::atomic<std::uint32_t>& send_failures,
              std::atomic<midi::PortCondition>* condition, Pacer& pacer) {
    // The code below needs at least one sink: max_element over an empty vector would give an
    // iterator that must not be dereferenced.
    if (sinks.empty()) return;
    std::vector<std::uint32_t> consecutive_failures(sinks.size(), 0);
    std::vector<SendErrorLog> error_logs(sinks.size());
    SinkWatch watch(sinks.size());
    std::vector<bv_gateway_core::MidiEvent> due;
    while (!stop.load(std::memory_order_relaxed)) {
        const auto polled = clock.now_ref_ms();
        // Without a reference time nothing can be called due, so the sinks and events are left
        // alone.
        if (!polled) {
            pacer.sleep(kNoClockSleep);
            continue;
        }
        const double poll_time = *polled;
        // The rejoin comes before the pop, so the events of this same pass already follow from it.
        if (watch.look(sinks, poll_time)) events.rejoin(poll_time);
        if (condition) condition->store(watch.worst(), std::memory_order_relaxed);
        const auto ahead = hand_over_ahead_ms(sinks);
        // With leads of 10 and 40 ms, ahead is 60 and events due within 85 ms are popped. The
        // sleep below aims at 60 ms before the next event, which leaves 25 ms for batching.
        const auto next_due = events.pop_due(ahead ? poll_time + *ahead + kBatchMs : poll_time, due);

        if (!due.empty()) {
            // One time for the whole batch, used for the jitter samples and the error log.
            const double send_time = clock.now_ref_ms().value_or(poll_time);
            for (const auto& event : due) {
                std::size_t index = 0;
                auto* sink = route(sinks, event, index);
                if (!sink) {
                    common::log::warn(kTarget, "no MIDI sink for leg '{}' — event dropped",
                                      event.output_id.view());
                    continue;
                }
                if (watch.stalled(index)) {
                    watch.held_back(index);
                    continue;
                }
                // A MIDI quarter frame is the status byte 0xF1 and one data byte, while a full
                // frame is sent from the event as it stands. The span refers to this local array,
                // which lives until the end of the iteration.
                const std::uint8_t quarter_frame[2] = {0xF1, event.data[0]};
                const auto message = event.full_frame ? std::span<const std::uint8_t>(event.data)
                                                      : std::span<const std::uint8_t>(quarter_frame);
                // Read again for each event, since earlier sends in the batch take time. Negative
                // when the event is late.
                const double due_in_ms = event.due_ref_ms - clock.now_ref_ms().value_or(send_time);
                if (auto sent = sink->send_due(message, due_in_ms); sent) {
                    consecutive_failures[index] = 0;
                    error_logs[index].succeeded(sink->name());
                } else {
                    auto& count = consecutive_failures[index];
                    // Stays at the maximum; wrapping to 0 would look like a working sink.
                    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
                    error_logs[index].failed(sink->name(), sent.error(), send_time);
                }
                // Failed sends are sampled too, dropped and held-back events are not. Events
                // handed over early give negative samples: due at 1050 and sent at 1000 gives -50.
                if (jitter) {
                    auto stats = jitter->lock();
                    stats->samples.push_back(send_time - event.due_ref_ms);
                }
            }
            // Publishes the worst sink's run of failures, so a working sink cannot hide a failing
            // one.
            send_failures.store(*std::max_element(consecutive_failures.begin(), consecutive_failures.end()),
                                std::memory_order_relaxed);
            common::log::debug(kTarget, "emitted {} events at ref {:.1f}", due.size(), poll_time);
        }

        if (!next_due) {
            pacer.sleep(kIdleSleep);
            continue;
        }
        const double lead = *next_due - clock.now_ref_ms().value_or(poll_time);
        if (ahead) {
            // The sinks place each event themselves: sleep until the next one
            // must be handed over, never spin.
            const double sleep_ms = std::min(lead - *ahead, kLongestSleepMs);
            // With the next event 100 ms away and ahead at 60, this sleeps min(40, 25) = 25 ms. At
            // zero or below, the event already lies within the next pop.
            if (sleep_ms > 0.0) pacer.sleep(to_duration(sleep_ms));
            continue;
        }
        // A lead of 12 ms sleeps 7 and leaves 5 for yielding.
        if (lead > kSpinMs) {
            pacer.sleep(to_duration(std::min(lead - kSpinMs, kLongestSleepMs)));
            continue;
        }
        while (!stop.load(std::memory_order_relaxed)) {
            const auto now = clock.now_ref_ms();
            // Nothing is sent here; the next pass pops the event. If the clock stops giving a
            // time, that pass takes the no-clock sleep.
            if (!now || *now >= *next_due) break;
            pacer.yield();
        }
    }
}

// Blocks the calling thread until stop is set, or returns at once without sinks. The engine, stop
// and the counters are held by reference and must outlive the call; jitter and condition may be
// null.
void run_multi(LockedOutputEngine& engine, std::shared_ptr<const RefClock> clock,
               std::vector<std::unique_ptr<midi::MidiSink>> sinks, const std::atomic<bool>& stop,
               std::shared_ptr<SharedJitter> jitter, std::atomic<std::uint32_t>& send_failures,
               std::atomic<midi::PortCondition>* condition) {
    EngineEvents events(engine);
    ThreadPacer pacer;
    run_loop(events, *clock, std::move(sinks), stop, jitter.get(), send_failures, condition, pacer);
}

void run(LockedOutputEngine& engine, std::shared_ptr<const RefClock> clock,
         std::unique_ptr<midi::MidiSink> sink, const std::atomic<bool>& stop,
         std::shared_ptr<SharedJitter> jitter, std::atomic<std::uint32_t>& send_failures,
         std::atomic<midi::PortCondition>* condition) {
    std::vector<std::unique_ptr<midi::MidiSink>> sinks;
    // Moved in one by one, since an initializer list would have to copy the unique_ptr.
    sinks.push_back(std::move(sink));
    run_multi(engine, std::move(clock), std::move(sinks), stop, std::move(jitter), send_failures, condition);
}

}  // namespace bv_gateway_runtime::emitter
