#pragma once

namespace bv_gateway_core {

// Maps reference time (ms) to timeline position (ms) at a rate of timeline ms
// per reference ms.
struct TimelineAnchor {
    double ref_ms = 0.0;
    double position_ms = 0.0;
    double rate = 0.0;

    double position_at(double ref) const { return position_ms + (ref - ref_ms) * rate; }
    double ref_at(double position) const { return ref_ms + (position - position_ms) / rate; }

    friend bool operator==(const TimelineAnchor&, const TimelineAnchor&) = default;
};

}  // namespace bv_gateway_core
