#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/provision/pairing_host.hpp"
#include "bv_gateway_runtime/provision/provision_state.hpp"
#include "bv_gateway_runtime/support/watch.hpp"

namespace bv_gateway_runtime {

namespace provision {
// The wait after a failed pairing attempt before the next.
inline constexpr std::chrono::milliseconds kRetryWait{15000};
}  // namespace provision

// The handle of one pairing flow. Dropping it does not stop the flow; the
// flow ends once it has linked the bridge, a newer flow has started, or
// shutdown has begun.
struct Provisioner {
    // Starts a flow as a task of the current executor (Executor::current(); a
    // call from outside any executor is a broken invariant) and returns at
    // once, its state reading "requesting". `retry_wait` is the wait after a
    // failed attempt (a test seam; the flow uses provision::kRetryWait).
    static Provisioner start(std::shared_ptr<provision::PairingHost> host,
                             std::chrono::milliseconds retry_wait = provision::kRetryWait);

    // The flow's latest state as JSON; {"phase": "idle"} once a newer flow
    // has started. Never waits on the network, never fails.
    [[nodiscard]] nlohmann::json state_json() const;

    Watch<ProvisionState>::Receiver state_rx;
    std::shared_ptr<std::atomic<std::uint64_t>> pairing_generation;
    std::uint64_t generation = 0;
};

}  // namespace bv_gateway_runtime
