#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace bv_gateway_runtime {

// The published state of a pairing flow.
struct ProvisionState {
    // Never published by a flow: what a superseded flow's handle reports.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Requesting {
        friend bool operator==(const Requesting&, const Requesting&) = default;
    };
    struct AwaitingClaim {
        std::string code;
        std::string claim_url;
        std::uint64_t expires_at_unix_ms = 0;
        friend bool operator==(const AwaitingClaim&, const AwaitingClaim&) = default;
    };
    struct Linked {
        std::string display_id;
        friend bool operator==(const Linked&, const Linked&) = default;
    };
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Idle, Requesting, AwaitingClaim, Linked, Failed> phase;

    // {"phase": "idle" | "requesting" | "awaiting_claim" | "linked" | "failed"}
    // with the phase's fields; keys print in alphabetical order.
    [[nodiscard]] nlohmann::json serialize() const;

    friend bool operator==(const ProvisionState&, const ProvisionState&) = default;
};

}  // namespace bv_gateway_runtime
