#include "brenovalt_ltc/biphase.hpp"

#include <algorithm>

namespace brenovalt_ltc::biphase {

HalfCellFlags encode_biphase_mark(LtcWord word, std::size_t n) noexcept {
    const std::size_t bits = std::min(n, HalfCellFlags::kMaxBits);
    HalfCellFlags flags;
    for (std::size_t j = 0; j < bits; ++j) {
        flags.push_back(true);
        flags.push_back(((word >> j) & 1u) != 0);
    }
    return flags;
}

}  // namespace brenovalt_ltc::biphase
