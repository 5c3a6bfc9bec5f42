#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

namespace bv_gateway_runtime {

// A span in which an input did not look at its source (its thread was held
// up, or its platform went on without it): whatever the source sent then
// may be lost, or dated late, at the span's end, so neither the silence
// there nor the dates given there are evidence of anything.
struct Unheard {
    double from_ms = 0.0;
    double to_ms = 0.0;
};

// How far an input has heard its source, on the reference clock: what a
// judge of the source's silence may rely on.
struct Hearing {
    static constexpr std::size_t kKeptUnheard = 8;

    // Everything the source sent before this instant has been handed over
    // (or refused by a full channel); none until the input first vouched.
    std::optional<double> through_ms;
    // When the input last looked at its source.
    std::optional<double> looked_ms;
    // The newest spans it did not look at, oldest first, and how many it
    // noted in all: a reader that keeps count sees which ones are new to it,
    // and how many it missed.
    std::array<Unheard, kKeptUnheard> unheard{};
    std::size_t unheard_count = 0;
    std::uint64_t unheard_noted = 0;

    // How much of [from_ms, to_ms] the spans kept here cover.
    [[nodiscard]] double unheard_within(double from_ms, double to_ms) const noexcept;

    // Whether `ms` lies in a span kept as not looked at that lasted longer
    // than `longer_than_ms`. What the input dated there it took in late, at
    // the span's end: the date may be that much later than when the source
    // sent it.
    [[nodiscard]] bool unheard_at(double ms, double longer_than_ms) const noexcept;
};

// The shared record behind a Hearing: written by the input's sending thread
// without waiting (a real-time callback may write it), read by the judge.
// A span not looked at is written only by the one sending thread; how far
// the source was heard may also be vouched for by another thread.
class HearingBoard {
public:
    // The source has been heard through `through_ms` (the record never moves
    // back), by a look at `looked_ms`.
    void heard_through(double through_ms, double looked_ms) noexcept;
    // The sending thread did not look at the source from `from_ms` to `to_ms`.
    void unheard(double from_ms, double to_ms) noexcept;
    // No one vouches for the source any more (its port is gone, or cannot
    // tell): the record starts afresh, and until someone vouches again the
    // judge takes everything as handed over as it comes.
    void unvouched() noexcept;

    [[nodiscard]] Hearing read() const noexcept;

private:
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

    std::atomic<double> through_ms_{kNone};
    std::atomic<double> looked_ms_{kNone};
    // Odd while a span is being written; the spans are read only between
    // two equal even counts.
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> spans_written_{0};
    std::array<std::atomic<double>, 2 * Hearing::kKeptUnheard> spans_{};
};

inline double Hearing::unheard_within(double from_ms, double to_ms) const noexcept {
    if (!(from_ms < to_ms)) return 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < unheard_count; ++i) {
        const double from = std::max(from_ms, unheard[i].from_ms);
        const double to = std::min(to_ms, unheard[i].to_ms);
        if (from < to) total += to - from;
    }
    return total;
}

inline bool Hearing::unheard_at(double ms, double longer_than_ms) const noexcept {
    for (std::size_t i = 0; i < unheard_count; ++i) {
        const auto& span = unheard[i];
        if (span.to_ms - span.from_ms > longer_than_ms && span.from_ms <= ms && ms <= span.to_ms) return true;
    }
    return false;
}

inline void HearingBoard::heard_through(double through_ms, double looked_ms) noexcept {
    // Released after the values the input sent before, so that a judge that
    // reads the instant finds them waiting.
    double seen = through_ms_.load(std::memory_order_relaxed);
    while (!(seen >= through_ms) &&
           !through_ms_.compare_exchange_weak(seen, through_ms, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
    looked_ms_.store(looked_ms, std::memory_order_relaxed);
}

inline void HearingBoard::unvouched() noexcept {
    through_ms_.store(kNone, std::memory_order_release);
    looked_ms_.store(kNone, std::memory_order_relaxed);
}

inline void HearingBoard::unheard(double from_ms, double to_ms) noexcept {
    if (!(from_ms < to_ms)) return;
    const auto written = spans_written_.load(std::memory_order_relaxed);
    const auto slot = 2 * (written % Hearing::kKeptUnheard);
    const auto sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    spans_[slot].store(from_ms, std::memory_order_relaxed);
    spans_[slot + 1].store(to_ms, std::memory_order_relaxed);
    spans_written_.store(written + 1, std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);
}

inline Hearing HearingBoard::read() const noexcept {
    Hearing hearing;
    if (const double through = through_ms_.load(std::memory_order_acquire); through == through)
        hearing.through_ms = through;
    if (const double looked = looked_ms_.load(std::memory_order_relaxed); looked == looked)
        hearing.looked_ms = looked;
    for (int spins = 0;; ++spins) {
        // A span being written is a few stores; past a few spins the writer
        // was preempted, so give it the core.
        if (spins > 8) std::this_thread::yield();
        const auto before = sequence_.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        const auto written = spans_written_.load(std::memory_order_relaxed);
        const auto kept = std::min<std::uint64_t>(written, Hearing::kKeptUnheard);
        for (std::uint64_t i = 0; i < kept; ++i) {
            const auto slot = 2 * ((written - kept + i) % Hearing::kKeptUnheard);
            hearing.unheard[i] = {spans_[slot].load(std::memory_order_relaxed),
                                  spans_[slot + 1].load(std::memory_order_relaxed)};
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) != before) continue;
        hearing.unheard_count = static_cast<std::size_t>(kept);
        hearing.unheard_noted = written;
        return hearing;
    }
}

}  // namespace bv_gateway_runtime
