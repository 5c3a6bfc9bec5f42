#pragma once

#include <cstddef>
#include <iterator>
#include <limits>

#include "brenovalt_ltc/word.hpp"

namespace brenovalt_ltc {

class HalfCellFlags;

namespace biphase {
HalfCellFlags encode_biphase_mark(LtcWord word, std::size_t n) noexcept;
}  // namespace biphase

// The half-cell flags of n bit cells of a word. Each flag is read from the
// word when asked for, so the sequence holds exactly 2n flags for any n
// without the audio render path ever allocating.
class HalfCellFlags {
public:
    // Bit positions beyond the 128-bit word start again at bit 0.
    static constexpr std::size_t kWordBits = 128;
    // The largest n whose 2n flags can be counted in a std::size_t.
    static constexpr std::size_t kMaxBits = std::numeric_limits<std::size_t>::max() / 2;

    // Carries its own copy of the word, so it stays valid when the sequence
    // it came from was a temporary.
    class Iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::forward_iterator_tag;
        using value_type = bool;
        using difference_type = std::ptrdiff_t;
        using reference = bool;

        Iterator() = default;
        bool operator*() const noexcept { return flag(word_, index_); }
        Iterator& operator++() noexcept {
            ++index_;
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.index_ == b.index_; }

    private:
        friend class HalfCellFlags;
        Iterator(LtcWord word, std::size_t index) noexcept : word_(word), index_(index) {}

        LtcWord word_ = 0;
        std::size_t index_ = 0;
    };

    HalfCellFlags() = default;

    [[nodiscard]] std::size_t size() const noexcept { return 2 * bits_; }
    // Flag 2j is true (the transition that starts every cell); flag 2j+1 is
    // bit j of the word, j taken modulo 128. i must be below size().
    [[nodiscard]] bool operator[](std::size_t i) const noexcept { return flag(word_, i); }
    [[nodiscard]] Iterator begin() const noexcept { return {word_, 0}; }
    [[nodiscard]] Iterator end() const noexcept { return {word_, size()}; }

private:
    friend HalfCellFlags biphase::encode_biphase_mark(LtcWord word, std::size_t n) noexcept;

    HalfCellFlags(LtcWord word, std::size_t bits) noexcept : word_(word), bits_(bits) {}

    static bool flag(LtcWord word, std::size_t i) noexcept {
        if (i % 2 == 0) return true;
        return ((word >> ((i / 2) % kWordBits)) & 1u) != 0;
    }

    LtcWord word_ = 0;
    std::size_t bits_ = 0;
};

namespace biphase {

// Biphase-mark half-cell flags of bits 0 to n-1 of the word (positions taken
// modulo 128): for each bit a true flag (a transition at the start of every
// cell), then the bit itself (a further transition mid-cell for a 1). A
// renderer toggles its level at every true flag and holds each flag for half a
// bit cell. The result holds exactly 2n flags; n is limited to
// HalfCellFlags::kMaxBits so that the count fits in a std::size_t.
[[nodiscard]] HalfCellFlags encode_biphase_mark(LtcWord word, std::size_t n) noexcept;

}  // namespace biphase
}  // namespace brenovalt_ltc
