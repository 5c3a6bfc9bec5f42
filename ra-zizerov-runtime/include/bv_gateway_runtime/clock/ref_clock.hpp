#pragma once

#include <optional>

#include "bv_gateway_core/protocol/source_clock.hpp"

namespace bv_gateway_runtime {

// The reference clock every part of the bridge asks for time, shared as
// std::shared_ptr<RefClock>. All operations may be called from any thread at
// once; now_ref_ms is the one real-time callbacks use: it takes no lock,
// allocates nothing and never blocks.
class RefClock {
public:
    virtual ~RefClock() = default;

    // The reference time in ms; none while the clock has none yet.
    [[nodiscard]] virtual std::optional<double> now_ref_ms() const noexcept = 0;
    // The clock quality that goes upstream.
    [[nodiscard]] virtual bv_gateway_core::SourceClock source_clock() const = 0;
    // The frequency in use comes from the stored frequency seed.
    [[nodiscard]] virtual bool freq_from_seed() const = 0;
    // Ends the clock's background tasks; may be called any number of times,
    // and the other operations keep answering afterwards.
    virtual void stop() = 0;
};

}  // namespace bv_gateway_runtime
