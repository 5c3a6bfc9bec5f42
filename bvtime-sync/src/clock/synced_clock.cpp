#include "bvtime_sync/clock/synced_clock.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "common/saturating.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace bvtime_sync {
namespace {

void pause_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::uint64_t bits(double x) noexcept {
    return std::bit_cast<std::uint64_t>(x);
}
double from_bits(std::uint64_t b) noexcept {
    return std::bit_cast<double>(b);
}

}  // namespace

// The anchor's four words are atomics so that a read racing a publish is not
// a data race; the sequence counter, odd while a publish writes them, tells
// the reader to retry. Instead of fences (which ThreadSanitizer does not
// model) the words are stored with release and loaded with acquire: a reader
// that sees any word of a publish then also sees that publish's odd counter
// on its second look, and retries. On x86 both are plain moves.
struct SyncedClock::Record {
    explicit Record(std::shared_ptr<const platform::TimeSource> source) : time(std::move(source)) {}

    std::shared_ptr<const platform::TimeSource> time;
    alignas(64) std::atomic<std::uint32_t> seq{0};
    std::atomic<std::int64_t> anchor_mono_ns{0};
    std::atomic<std::int64_t> anchor_ref_ns{0};
    std::atomic<std::uint64_t> rate_bits{0};  // bit_cast doubles
    std::atomic<std::uint64_t> quality_bits{0};
    std::atomic<std::int64_t> wall_offset_ns{0};
    std::atomic<bool> has_anchor{false};
    std::atomic<bool> disciplined{false};

    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

    ClockAnchor read_consistent() const noexcept {
        for (;;) {
            std::uint32_t s = seq.load(std::memory_order_acquire);
            while (s & 1u) {
                pause_hint();
                s = seq.load(std::memory_order_acquire);
            }
            const ClockAnchor a{
                anchor_mono_ns.load(std::memory_order_acquire),
                anchor_ref_ns.load(std::memory_order_acquire),
                from_bits(rate_bits.load(std::memory_order_acquire)),
                from_bits(quality_bits.load(std::memory_order_acquire)),
            };
            if (seq.load(std::memory_order_relaxed) == s) return a;
        }
    }
};

SyncedClock::SyncedClock(std::shared_ptr<const platform::TimeSource> time)
    : record_(std::make_shared<Record>(time ? std::move(time) : platform::system_time_source())) {}

void SyncedClock::publish(const ClockPublication& publication) noexcept {
    Record& r = *record_;
    const std::int64_t mono = r.time->monotonic_ns();
    const std::int64_t real = r.time->realtime_ns();
    r.wall_offset_ns.store(publication.offset_ns, std::memory_order_relaxed);

    const std::uint32_t s = r.seq.load(std::memory_order_relaxed);
    r.seq.store(s + 1, std::memory_order_relaxed);
    r.anchor_mono_ns.store(mono, std::memory_order_release);
    r.anchor_ref_ns.store(common::saturating_add(real, publication.offset_ns), std::memory_order_release);
    r.rate_bits.store(bits(publication.rate), std::memory_order_release);
    r.quality_bits.store(bits(publication.quality_ppm), std::memory_order_release);
    r.seq.store(s + 2, std::memory_order_release);

    // Release so that a reader that sees the flag also sees the first anchor.
    r.disciplined.store(publication.disciplined, std::memory_order_release);
    r.has_anchor.store(true, std::memory_order_release);
}

std::int64_t SyncedClock::synced_now_predicted_ns() const noexcept {
    const Record& r = *record_;
    const std::int64_t now_mono = r.time->monotonic_ns();
    if (r.has_anchor.load(std::memory_order_acquire)) {
        const ClockAnchor a = r.read_consistent();
        const std::int64_t dt = common::saturating_sub(now_mono, a.mono_ns);
        const auto correction =
            common::saturating_cast<std::int64_t>(std::round(static_cast<double>(dt) * a.rate));
        return common::saturating_add(common::saturating_add(a.ref_ns, dt), correction);
    }
    const std::int64_t m2 = r.time->monotonic_ns();
    const std::int64_t real = r.time->realtime_ns();
    return common::saturating_add(common::saturating_add(real, common::saturating_sub(now_mono, m2)),
                                  r.wall_offset_ns.load(std::memory_order_relaxed));
}

bool SyncedClock::is_disciplined() const noexcept {
    return record_->disciplined.load(std::memory_order_acquire);
}

double SyncedClock::drift_quality_ppm() const noexcept {
    if (!is_disciplined()) return std::numeric_limits<double>::infinity();
    return record_->read_consistent().quality_ppm;
}

bool SyncedClock::has_anchor() const noexcept {
    return record_->has_anchor.load(std::memory_order_acquire);
}

std::optional<ClockAnchor> SyncedClock::anchor() const noexcept {
    if (!has_anchor()) return std::nullopt;
    return record_->read_consistent();
}

const platform::TimeSource& SyncedClock::time_source() const noexcept {
    return *record_->time;
}

}  // namespace bvtime_sync
