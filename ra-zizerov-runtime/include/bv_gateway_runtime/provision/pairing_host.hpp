#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace bv_gateway_runtime {

// The edge service's answer to a status poll.
struct StatusResponse {
    std::string state;  // "pending" or "claimed"
    std::uint64_t poll_interval_ms = 3000;
    std::string device_token;
    std::string display_id;
};

namespace provision {

// What a pairing flow needs of the process it runs in (the process state,
// `Shared`, is the one host).
class PairingHost {
public:
    // Raised by every pairing start; a flow whose generation is no longer
    // its value has been superseded.
    [[nodiscard]] virtual const std::shared_ptr<std::atomic<std::uint64_t>>& pairing_counter() const = 0;
    [[nodiscard]] virtual bool shutdown_begun() const = 0;
    // Stores a claimed answer (the link step).
    [[nodiscard]] virtual common::Status link(const StatusResponse& status) = 0;

protected:
    PairingHost() = default;
    PairingHost(const PairingHost&) = default;
    PairingHost& operator=(const PairingHost&) = default;
    ~PairingHost() = default;
};

}  // namespace provision
}  // namespace bv_gateway_runtime
