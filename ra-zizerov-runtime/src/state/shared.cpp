/*
 * Sets up the shared state and starts its shutdown, raising the flag before it notifies both
 * signals.
 */
#include "bv_gateway_runtime/state/shared.hpp"

namespace bv_gateway_runtime {

// Members initialise in declaration order, so the class must declare restart_signal ahead of
// mapping.
Shared::Shared(std::filesystem::path path)
    : config_path(std::move(path)),
      started(std::chrono::steady_clock::now()),
      restart_signal(std::make_shared<Signal>()),
      mapping(restart_signal),
      pairing_generation(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void Shared::begin_shutdown() {
    shutting_down.store(true, std::memory_order_relaxed);
    wake_signal.notify();
    restart_signal->notify();
}

}  // namespace bv_gateway_runtime
