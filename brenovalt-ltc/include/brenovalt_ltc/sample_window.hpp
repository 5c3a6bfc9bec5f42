#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brenovalt_ltc {

// The last 255 samples in a fixed ring, with their largest and smallest value
// kept up to date in amortised constant time: two monotonic deques of ring
// slots (values falling from front to back for the maximum, rising for the
// minimum). Results equal a full scan of the 255 values, the initial zeros
// included. Never allocates.
class SampleWindow {
public:
    static constexpr std::size_t kLength = 255;

    // 255 zeros, next write at slot 0.
    SampleWindow() noexcept {
        // Every slot holds 0.0; the newest of equal values stands for them all.
        max_.push_back(kLength - 1, 0.0f);
        min_.push_back(kLength - 1, 0.0f);
    }

    // Overwrites the oldest value with x, which must not be NaN (NaN has no
    // place in an ordering). Defined here so that it inlines into the
    // per-sample path.
    void push(float x) noexcept {
        const std::uint8_t slot = write_;
        ring_[slot] = x;
        max_.replace(slot, x, [](float kept, float v) { return kept <= v; });
        min_.replace(slot, x, [](float kept, float v) { return kept >= v; });
        write_ = (slot == kLength - 1) ? 0 : static_cast<std::uint8_t>(slot + 1);
    }

    [[nodiscard]] float max() const noexcept { return max_.front_value(); }
    [[nodiscard]] float min() const noexcept { return min_.front_value(); }

    // The slot the next push writes, 0 to 254.
    [[nodiscard]] std::size_t write_index() const noexcept { return write_; }
    [[nodiscard]] const std::array<float, kLength>& values() const noexcept { return ring_; }

private:
    // Ring slots in arrival order with a copy of their values; 256 places with
    // wrapping 8-bit ends, of which at most 255 are ever in use (one per slot
    // of the ring). The ends are worked on in locals: 8-bit stores may alias
    // anything, and keeping them in registers is what makes this fast.
    class SlotDeque {
    public:
        [[nodiscard]] float front_value() const noexcept { return values_[head_]; }

        void push_back(std::uint8_t slot, float value) noexcept {
            slots_[tail_] = slot;
            values_[tail_] = value;
            ++tail_;
        }

        // The ring slot `slot` now holds x in place of the oldest value: drops
        // that value if this deque still holds it (it can only be the front),
        // drops from the back every value that `dominated(kept, x)` says x
        // outlives, then appends x.
        //
        // The deque is never empty on entry: it always holds the newest sample,
        // which is not the oldest one being replaced.
        template <class Dominated>
        void replace(std::uint8_t slot, float x, Dominated dominated) noexcept {
            std::uint8_t head = head_;
            std::uint8_t tail = tail_;
            if (slots_[head] == slot) ++head;
            // The first test stands apart from the loop: it needs no emptiness
            // check, and as a branch of its own it predicts far better.
            if (dominated(values_[static_cast<std::uint8_t>(tail - 1)], x)) {
                --tail;
                while (tail != head && dominated(values_[static_cast<std::uint8_t>(tail - 1)], x))
                    --tail;
            }
            slots_[tail] = slot;
            values_[tail] = x;
            head_ = head;
            tail_ = static_cast<std::uint8_t>(tail + 1);
        }

    private:
        std::array<float, 256> values_{};
        std::array<std::uint8_t, 256> slots_{};
        std::uint8_t head_ = 0;
        std::uint8_t tail_ = 0;
    };

    std::array<float, kLength> ring_{};
    std::uint8_t write_ = 0;
    SlotDeque max_;
    SlotDeque min_;
};

}  // namespace brenovalt_ltc
