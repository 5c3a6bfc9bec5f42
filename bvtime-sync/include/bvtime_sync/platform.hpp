#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace bvtime_sync::platform {

// The one place the time-sync library reads time from: the monotonic clock
// (engine anchors, windows, ages) and the realtime clock (ping timestamps,
// reference times), each in whole nanoseconds. Production uses the operating
// system's clocks; tests hand in a settable source.
//
// Both reads are called on real-time audio and MIDI threads: an
// implementation must not lock, allocate or block.
class TimeSource {
public:
    virtual ~TimeSource() = default;

    // Monotonic clock: seconds × 1,000,000,000 + nanoseconds.
    [[nodiscard]] virtual std::int64_t monotonic_ns() const noexcept = 0;
    // Realtime (wall) clock: ns since the Unix epoch.
    [[nodiscard]] virtual std::int64_t realtime_ns() const noexcept = 0;
};

// The operating system's clocks; one shared instance for the process.
[[nodiscard]] const std::shared_ptr<const TimeSource>& system_time_source();

// A source whose two clocks move only when told to; safe to set from one
// thread while others read.
class SettableTimeSource final : public TimeSource {
public:
    SettableTimeSource(std::int64_t monotonic_ns, std::int64_t realtime_ns)
        : monotonic_(monotonic_ns), realtime_(realtime_ns) {}

    [[nodiscard]] std::int64_t monotonic_ns() const noexcept override {
        return monotonic_.load(std::memory_order_relaxed);
    }
    [[nodiscard]] std::int64_t realtime_ns() const noexcept override {
        return realtime_.load(std::memory_order_relaxed);
    }

    void set_monotonic_ns(std::int64_t ns) noexcept { monotonic_.store(ns, std::memory_order_relaxed); }
    void set_realtime_ns(std::int64_t ns) noexcept { realtime_.store(ns, std::memory_order_relaxed); }
    // Moves both clocks forward together, as time passing does.
    void advance_ns(std::int64_t ns) noexcept;

private:
    std::atomic<std::int64_t> monotonic_;
    std::atomic<std::int64_t> realtime_;
};

}  // namespace bvtime_sync::platform
