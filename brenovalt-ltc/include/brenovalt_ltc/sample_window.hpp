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
    SampleWindow() noexcept;

    // Overwrites the oldest value with x, which must not be NaN (NaN has no
    // place in an ordering).
    void push(float x) noexcept;

    [[nodiscard]] float max() const noexcept { return ring_[max_.front()]; }
    [[nodiscard]] float min() const noexcept { return ring_[min_.front()]; }

    // The slot the next push writes, 0 to 254.
    [[nodiscard]] std::size_t write_index() const noexcept { return write_; }
    [[nodiscard]] const std::array<float, kLength>& values() const noexcept { return ring_; }

private:
    // Ring slots in arrival order; 256 places with wrapping 8-bit ends, of
    // which at most 255 are ever in use (one per slot of the ring).
    class SlotDeque {
    public:
        [[nodiscard]] bool empty() const noexcept { return head_ == tail_; }
        [[nodiscard]] std::uint8_t front() const noexcept { return slots_[head_]; }
        [[nodiscard]] std::uint8_t back() const noexcept {
            return slots_[static_cast<std::uint8_t>(tail_ - 1)];
        }
        void pop_front() noexcept { ++head_; }
        void pop_back() noexcept { --tail_; }
        void push_back(std::uint8_t slot) noexcept { slots_[tail_++] = slot; }

    private:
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
