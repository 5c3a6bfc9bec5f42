#pragma once

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/protocol/output_kind.hpp"

namespace bv_gateway_core {

// What the output engine tells an LTC leg about its position now.
struct LegPosition {
    bool looping = false;         // the plan has a loop
    double loops = 0.0;           // completed loop passes; meaningful only when looping
    double loop_period_ms = 0.0;  // the loop's period; meaningful only when looping
    double position_ms = 0.0;     // after loop mapping; negative before position 0
    OutputKind kind = OutputKind::Ltc;
    brenovalt_mtc::FrameRate rate = brenovalt_mtc::FrameRate::Fps30;

    friend bool operator==(const LegPosition&, const LegPosition&) = default;
};

// The last emitted timecode of the plan's first leg.
struct LastEmission {
    double position_ms = 0.0;  // after loop mapping
    brenovalt_mtc::Timecode timecode;

    friend bool operator==(const LastEmission&, const LastEmission&) = default;
};

}  // namespace bv_gateway_core
