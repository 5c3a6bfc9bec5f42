#pragma once

// What a JACK output does in each process cycle and how it tells that its
// server stopped running cycles, apart from libjack so that tests drive both
// with times of their own. Times are microseconds on JACK's clock.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "byte_ring.hpp"

namespace bv_gateway_runtime::midi::port_layer {

// A queued message whose instant has passed by more than this when its cycle
// comes is dropped rather than sent late: about a frame at the slowest
// timecode rate.
inline constexpr std::uint64_t kStaleAfterUsecs = 40'000;

// A server that has run no cycle for longer than this has stalled.
inline constexpr std::uint64_t kStallAfterUsecs = 400'000;

// A cycle runs on time when the instant JACK's clock gives its start is
// within this of the instant its callback runs. After a stall the server
// runs the cycles it owes back to back, and JACK's clock takes seconds to
// agree with the time again.
inline constexpr std::uint64_t kOnTimeUsecs = 30'000;

// The record in front of every queued outgoing message.
struct OutgoingHeader {
    std::uint64_t due_usecs;
    std::uint32_t size;
};

// One process cycle: the instants its frames stand for, [start, end).
struct CycleSpan {
    std::uint64_t start_usecs;
    std::uint64_t end_usecs;
    std::uint32_t frames;

    // The frame of an instant before the cycle's end; 0 for one already past.
    [[nodiscard]] std::uint32_t offset_of(std::uint64_t usecs) const {
        if (usecs <= start_usecs || end_usecs <= start_usecs) return 0;
        const double fraction =
            static_cast<double>(usecs - start_usecs) / static_cast<double>(end_usecs - start_usecs);
        return std::min(static_cast<std::uint32_t>(fraction * frames), frames - 1);
    }
};

// The instants a cycle's frames stand for: those JACK's clock gives it, or,
// for a cycle that does not run on time, a period (`period_usecs`, its
// frames at the sample rate) from the instant it runs, so that what it
// writes is what is due by the time. JACK's clock gives a cycle about a
// period; for a while after a stall it stretches one to three periods and
// more (a third of a second was seen) while its start is on time, and a
// cycle would carry the timecode of all of them: then the cycle stands for
// a period from its start.
inline CycleSpan placed_span(const CycleSpan& by_clock, std::uint64_t now_usecs, std::uint64_t period_usecs) {
    const auto apart =
        now_usecs > by_clock.start_usecs ? now_usecs - by_clock.start_usecs : by_clock.start_usecs - now_usecs;
    if (apart > kOnTimeUsecs) return {now_usecs, now_usecs + period_usecs, by_clock.frames};
    const auto span = by_clock.end_usecs - by_clock.start_usecs;
    const auto leeway = period_usecs / 4;
    if (span + leeway >= period_usecs && span <= period_usecs + leeway) return by_clock;
    return {by_clock.start_usecs, by_clock.start_usecs + period_usecs, by_clock.frames};
}

// Takes from `queue` every message due before the cycle's end and writes it
// at the frame of its instant (one already past at the cycle's start, unless
// it is stale at `now_usecs`, when the cycle runs, which is dropped).
// `reserve(offset, size)` gives the bytes to fill or null when the cycle's
// buffer has no room (the message is then lost too). Messages keep their
// queued order; none is placed before an earlier one. Returns how many were
// dropped as stale. Real-time safe.
template <class Reserve>
std::uint32_t drain_cycle(ByteRing& queue, const CycleSpan& cycle, std::uint64_t now_usecs, Reserve&& reserve) {
    std::uint32_t stale = 0;
    std::uint32_t last_offset = 0;
    OutgoingHeader header{};
    while (queue.readable() >= sizeof header) {
        queue.peek(&header, sizeof header);
        if (header.due_usecs >= cycle.end_usecs) break;  // a later cycle's
        queue.read(nullptr, sizeof header);
        if (header.due_usecs + kStaleAfterUsecs < now_usecs) {
            queue.read(nullptr, header.size);
            ++stale;
            continue;
        }
        const std::uint32_t offset = std::max(cycle.offset_of(header.due_usecs), last_offset);
        if (auto* data = reserve(offset, header.size)) {
            queue.read(data, header.size);
            last_offset = offset;
        } else {
            queue.read(nullptr, header.size);
        }
    }
    return stale;
}

// When the output's server last ran a cycle. The cycle notes it after its
// work, so that a thread that sees the server running again also sees what
// that cycle counted; any thread asks whether the server has stalled.
class CycleWatch {
public:
    explicit CycleWatch(std::uint64_t now_usecs) : last_(now_usecs) {}

    // A cycle runs at `now_usecs`.
    void note_cycle(std::uint64_t now_usecs) noexcept { last_.store(now_usecs, std::memory_order_release); }

    [[nodiscard]] bool stalled(std::uint64_t now_usecs) const noexcept {
        const auto last = last_.load(std::memory_order_acquire);
        return now_usecs > last && now_usecs - last > kStallAfterUsecs;
    }

private:
    std::atomic<std::uint64_t> last_;
};

}  // namespace bv_gateway_runtime::midi::port_layer
