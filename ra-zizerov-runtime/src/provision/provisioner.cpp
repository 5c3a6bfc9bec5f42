/*
 * Starts a pairing task on the current executor and hands back a handle that reports its state.
 * Raising the shared counter makes earlier tasks stop and their handles report idle.
 */
#include "bv_gateway_runtime/provision/provisioner.hpp"

#include "bv_gateway_runtime/provision/pairing.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "common/broken_invariant.hpp"

namespace bv_gateway_runtime {

Provisioner Provisioner::start(std::shared_ptr<provision::PairingHost> host,
                               std::chrono::milliseconds retry_wait) {
    Executor* executor = Executor::current();
    if (executor == nullptr)
        common::broken_invariant("a pairing flow must be started from within the runtime");

    auto [state_tx, state_rx] = Watch<ProvisionState>::channel(ProvisionState{ProvisionState::Requesting{}});
    // fetch_add returns the old value, so with the counter at 4 this run becomes generation 5 and
    // older ones no longer match.
    const std::uint64_t generation = host->pairing_counter()->fetch_add(1, std::memory_order_relaxed) + 1;
    // Built before the spawn because host is moved from there.
    Provisioner handle{state_rx, host->pairing_counter(), generation};
    executor->spawn(provision::run_pairing_task(std::move(host), state_tx, generation, retry_wait));
    return handle;
}

nlohmann::json Provisioner::state_json() const {
    if (pairing_generation->load(std::memory_order_relaxed) != generation) {
        return ProvisionState{ProvisionState::Idle{}}.serialize();
    }
    return state_rx.borrow().serialize();
}

}  // namespace bv_gateway_runtime
