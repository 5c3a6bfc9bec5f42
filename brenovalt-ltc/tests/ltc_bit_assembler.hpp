#pragma once

// Turns edge classes into bits and finds words, the way the capture path does:
// a Long is a 0 bit, two Shorts in a row are a 1 bit, a Long or a Glitch drops
// a pending half bit; the last 80 bits are kept (first received as bit 0) and
// reported whenever bits 64 to 79 hold the sync word. Shared by the tests and
// the decode benchmark.

#include <optional>

#include "brenovalt_ltc/bit_decoder.hpp"
#include "brenovalt_ltc/word.hpp"

namespace ltc_test {

class BitAssembler {
public:
    std::optional<brenovalt_ltc::LtcWord> push(brenovalt_ltc::EdgeClass edge) {
        using brenovalt_ltc::EdgeClass;
        switch (edge) {
            case EdgeClass::Long:
                half_pending_ = false;
                return append(0);
            case EdgeClass::Short:
                if (!half_pending_) {
                    half_pending_ = true;
                    return std::nullopt;
                }
                half_pending_ = false;
                return append(1);
            case EdgeClass::Glitch:
                half_pending_ = false;
                return std::nullopt;
            case EdgeClass::NoEdge:
                break;
        }
        return std::nullopt;
    }

private:
    std::optional<brenovalt_ltc::LtcWord> append(unsigned bit) {
        using brenovalt_ltc::LtcWord;
        constexpr unsigned kTop = brenovalt_ltc::kLtcWordBits - 1;
        bits_ = (bits_ >> 1) | (static_cast<LtcWord>(bit) << kTop);
        if (received_ < brenovalt_ltc::kLtcWordBits) ++received_;
        const auto sync = static_cast<unsigned>(bits_ >> brenovalt_ltc::kLtcSyncWordShift) & 0xFFFFu;
        if (received_ == brenovalt_ltc::kLtcWordBits && sync == brenovalt_ltc::kLtcSyncWord) return bits_;
        return std::nullopt;
    }

    brenovalt_ltc::LtcWord bits_ = 0;
    unsigned received_ = 0;
    bool half_pending_ = false;
};

}  // namespace ltc_test
