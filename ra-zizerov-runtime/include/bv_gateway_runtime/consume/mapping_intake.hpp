#pragma once

#include <optional>
#include <string>
#include <variant>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"

namespace bv_gateway_runtime::consume {

// The judgement of a commanded media mapping against the running connection.
struct IntakeVerdict {
    // Not newer than the applied mapping.
    struct Stale {
        friend bool operator==(const Stale&, const Stale&) = default;
    };
    // Refused whole, with the reason sentence.
    struct Refused {
        std::string reason;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    // Needs another declared rate: a wire label, or "from stream".
    struct Restart {
        std::string frame_rate;
        friend bool operator==(const Restart&, const Restart&) = default;
    };
    // Can be applied to the running connection.
    struct Apply {
        friend bool operator==(const Apply&, const Apply&) = default;
    };

    std::variant<Stale, Refused, Restart, Apply> kind;

    friend bool operator==(const IntakeVerdict&, const IntakeVerdict&) = default;
};

// Judges `commanded` against the mapping applied on the connection and the
// session's rates. Pure.
[[nodiscard]] IntakeVerdict intake_mapping(const ConsumeConfig& config,
                                           const std::optional<bv_gateway_core::MediaMapping>& applied,
                                           const bv_gateway_core::MediaMapping& commanded);

// The rate a consume session declares: a "cloud" mapping's recognised frame
// rate label, else the fallback. Pure.
[[nodiscard]] std::optional<brenovalt_mtc::FrameRate> effective_declared_rate(
    const std::optional<bv_gateway_core::MediaMapping>& mapping,
    std::optional<brenovalt_mtc::FrameRate> fallback);

}  // namespace bv_gateway_runtime::consume
