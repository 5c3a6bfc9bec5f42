#pragma once

// What a JACK input does in each process cycle and what its hand-over thread
// does with it, apart from libjack so that tests drive both with times of
// their own. Times are microseconds on JACK's clock until the hand-over
// dates them on the receiver's clock.
//
// A cycle queues, in order: a note of the span before it that no cycle of
// the input looked at (the input's thread was held up, or the server went on
// without it), which takes in the cycle itself, whose messages may be the
// span's backlog; the messages it carries, dated from the instant it woke
// plus their offsets; and the instant up to which it vouches for the source:
// the end of the cycle. A message carried by a later cycle is dated from that
// cycle's waking, after this end, so nothing the source sends later can be
// dated before an instant vouched for.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bv_gateway_runtime/midi/port_layer.hpp"
#include "byte_ring.hpp"
#include "jack_cycle.hpp"

namespace bv_gateway_runtime::midi::port_layer {

// The record in front of everything a cycle queues for the hand-over.
struct IncomingRecord {
    enum class Kind : std::uint32_t { Message, Heard, Unheard };
    Kind kind = Kind::Message;
    std::uint32_t size = 0;      // bytes of a message, which follow the record
    std::uint64_t at_usecs = 0;  // a message's instant; the instant vouched to; where an unheard span begins
    std::uint64_t until_usecs = 0;  // where an unheard span ends; with Heard, the server's frame then
};

// A cycle that wakes later than this many periods after the one before has
// not looked at the source for the excess.
inline constexpr double kUnheardAfterPeriods = 1.5;
// A cycle that carries nothing still vouches at least this often.
inline constexpr std::uint64_t kVouchEveryUsecs = 10'000;

// The process cycle's side: one real-time thread, no allocation, no waiting.
// What does not fit in the queue is lost, and the span it came from is
// noted as unheard as soon as the queue has room again.
class IncomingCycles {
public:
    explicit IncomingCycles(ByteRing& queue) : queue_(queue) {}

    // A cycle of `period_usecs` woke at `woke_usecs`.
    void begin(std::uint64_t woke_usecs, std::uint64_t period_usecs) noexcept {
        queued_ = false;
        woke_usecs_ = woke_usecs;
        if (last_woke_usecs_ && period_usecs > 0) {
            const auto expected = *last_woke_usecs_ + period_usecs;
            const auto late_after =
                *last_woke_usecs_ +
                static_cast<std::uint64_t>(kUnheardAfterPeriods * static_cast<double>(period_usecs));
            if (woke_usecs > late_after && !missed_from_usecs_) missed_from_usecs_ = expected;
        }
        last_woke_usecs_ = woke_usecs;
        if (missed_from_usecs_) {
            // What the source sent meanwhile and the server kept comes in this
            // cycle, dated in it: the span takes in the cycle.
            const IncomingRecord record{IncomingRecord::Kind::Unheard, 0, *missed_from_usecs_,
                                        woke_usecs + period_usecs};
            if (write(record, {})) missed_from_usecs_.reset();
        }
    }

    // A message at `at_usecs`.
    void message(std::uint64_t at_usecs, std::span<const std::uint8_t> bytes) noexcept {
        const IncomingRecord record{IncomingRecord::Kind::Message, static_cast<std::uint32_t>(bytes.size()),
                                    at_usecs, 0};
        if (!write(record, bytes) && !missed_from_usecs_) missed_from_usecs_ = woke_usecs_;
    }

    // The cycle ends at `end_usecs`, the server's frame being `frame`. True
    // when it queued anything, so that the hand-over should look.
    bool end(std::uint64_t end_usecs, std::uint32_t frame) noexcept {
        if (!missed_from_usecs_ &&
            (queued_ || !last_vouch_usecs_ || end_usecs >= *last_vouch_usecs_ + kVouchEveryUsecs)) {
            if (write({IncomingRecord::Kind::Heard, 0, end_usecs, frame}, {})) last_vouch_usecs_ = end_usecs;
        }
        // After what it queued, so that whoever reads the frame finds that queued.
        taken_frame_.store(missed_from_usecs_ ? kNoFrame : frame, std::memory_order_release);
        return queued_;
    }

    // Any thread: the server's frame at the end of the last cycle, when all
    // that cycle saw is queued (none while a loss is not yet noted).
    [[nodiscard]] std::optional<std::uint32_t> taken_frame() const noexcept {
        const auto frame = taken_frame_.load(std::memory_order_acquire);
        if (frame == kNoFrame) return std::nullopt;
        return static_cast<std::uint32_t>(frame);
    }

private:
    bool write(const IncomingRecord& record, std::span<const std::uint8_t> bytes) noexcept {
        if (!queue_.write(&record, sizeof record, bytes.data(), bytes.size())) return false;
        queued_ = true;
        return true;
    }

    static constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};

    ByteRing& queue_;
    std::atomic<std::uint64_t> taken_frame_{kNoFrame};
    std::uint64_t woke_usecs_ = 0;
    std::optional<std::uint64_t> last_woke_usecs_;
    std::optional<std::uint64_t> last_vouch_usecs_;
    std::optional<std::uint64_t> missed_from_usecs_;
    bool queued_ = false;
};

// JACK's clock against the receiver's at one moment: receiver ms =
// usecs / 1000 + offset_ms.
struct ClockPair {
    double offset_ms = 0.0;
    [[nodiscard]] double to_receiver_ms(std::uint64_t usecs) const {
        return static_cast<double>(usecs) / 1000.0 + offset_ms;
    }
};

// The hand-over's side: passes everything queued to the receiver, dated on
// its clock.
inline void hand_over(ByteRing& queue, const ClockPair& clocks, double looked_ms, InputReceiver& receiver,
                      std::vector<std::uint8_t>& scratch) {
    IncomingRecord record;
    while (queue.readable() >= sizeof record) {
        queue.read(&record, sizeof record);
        switch (record.kind) {
            case IncomingRecord::Kind::Message:
                scratch.resize(record.size);
                queue.read(scratch.data(), record.size);
                receiver.message(scratch, clocks.to_receiver_ms(record.at_usecs));
                break;
            case IncomingRecord::Kind::Heard:
                // Never past the look itself: the end of a cycle is read after
                // its messages were queued, so it cannot be later than now.
                receiver.heard(std::min(clocks.to_receiver_ms(record.at_usecs), looked_ms), looked_ms);
                break;
            case IncomingRecord::Kind::Unheard:
                receiver.unheard(clocks.to_receiver_ms(record.at_usecs),
                                 clocks.to_receiver_ms(record.until_usecs));
                break;
        }
    }
}

// Takes everything queued without handing it over (while the receiver's
// clock has no time to date it by).
inline void drop_queued(ByteRing& queue) {
    IncomingRecord record;
    while (queue.readable() >= sizeof record) {
        queue.read(&record, sizeof record);
        queue.read(nullptr, record.kind == IncomingRecord::Kind::Message ? record.size : 0);
    }
}

// Whether the server has stopped running cycles, from the hand-over's
// readings of its frame counter: one that has not moved for kStallAfterUsecs
// has stalled. Only then may the hand-over vouch up to now, and only when the
// input's last cycle ended at that very frame and what it saw was handed
// over: a cycle the server ran that the input's own cycle did not take in is
// the input's lateness, not silence.
class ServerFrames {
public:
    // The server's frame counter read at `now_usecs`, after what the input's
    // cycles queued up to `taken_frame` (IncomingCycles::taken_frame, read
    // before) was handed over. True when the source can be vouched for up to
    // the hand-over's look.
    bool stalled_at(std::uint32_t frame, std::uint64_t now_usecs,
                    std::optional<std::uint32_t> taken_frame) noexcept {
        if (!frame_ || *frame_ != frame) {
            frame_ = frame;
            since_usecs_ = now_usecs;
            return false;
        }
        return now_usecs >= since_usecs_ + kStallAfterUsecs && taken_frame == frame;
    }

private:
    std::optional<std::uint32_t> frame_;
    std::uint64_t since_usecs_ = 0;
};

}  // namespace bv_gateway_runtime::midi::port_layer
