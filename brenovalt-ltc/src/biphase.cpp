/*
 * Wraps a word as a sequence of half-cell flags, capping the bit count at HalfCellFlags::kMaxBits.
 */
#include "brenovalt_ltc/biphase.hpp"

#include <algorithm>

namespace brenovalt_ltc::biphase {

HalfCellFlags encode_biphase_mark(LtcWord word, std::size_t n) noexcept {
    return HalfCellFlags(word, std::min(n, HalfCellFlags::kMaxBits));
}

}  // namespace brenovalt_ltc::biphase
