#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "brenovalt_ltc/word.hpp"

namespace brenovalt_ltc {

class HalfCellFlags;

namespace biphase {
HalfCellFlags encode_biphase_mark(LtcWord word, std::size_t n) noexcept;
}  // namespace biphase

// The half-cell flags of up to 128 bit cells, held in place so that the audio
// render path never allocates.
class HalfCellFlags {
public:
    // One pass over the whole 128-bit word.
    static constexpr std::size_t kMaxBits = 128;
    static constexpr std::size_t kCapacity = 2 * kMaxBits;

    HalfCellFlags() = default;

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool operator[](std::size_t i) const noexcept { return flags_[i]; }
    [[nodiscard]] const bool* begin() const noexcept { return flags_.data(); }
    [[nodiscard]] const bool* end() const noexcept { return flags_.data() + count_; }
    [[nodiscard]] std::span<const bool> view() const noexcept { return {flags_.data(), count_}; }

private:
    friend HalfCellFlags biphase::encode_biphase_mark(LtcWord word, std::size_t n) noexcept;

    void push_back(bool flag) noexcept { flags_[count_++] = flag; }

    std::array<bool, kCapacity> flags_{};
    std::size_t count_ = 0;
};

namespace biphase {

// Biphase-mark half-cell flags of bits 0 to n-1 of the word: for each bit a
// true flag (a transition at the start of every cell), then the bit itself (a
// further transition mid-cell for a 1). A renderer toggles its level at every
// true flag and holds each flag for half a bit cell.
//
// n is capped at HalfCellFlags::kMaxBits (128): the word has no more distinct
// bits, so a larger n is taken as 128 and gives 256 flags. Otherwise the result
// holds exactly 2n flags.
[[nodiscard]] HalfCellFlags encode_biphase_mark(LtcWord word, std::size_t n) noexcept;

}  // namespace biphase
}  // namespace brenovalt_ltc
