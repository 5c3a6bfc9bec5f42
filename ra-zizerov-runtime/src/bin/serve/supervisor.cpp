/*
 * Runs sessions one after another until shutdown, each on a checked copy of the configuration. A
 * session that ends normally leads straight to the next round, which reads the configuration
 * afresh; one that cannot be set up leaves its error in the shared state and waits before the
 * retry.
 */
#include "serve/supervisor.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"

namespace bv_gateway {
namespace {

using bv_gateway_runtime::GatewayConfig;
using bv_gateway_runtime::Shared;

constexpr std::string_view kTarget = "bv_gateway";

// A copy of the held configuration when it has no problems. Validated under
// the lock so that the copy is checked exactly as it was held.
std::optional<GatewayConfig> usable_config(Shared& shared) {
    auto held = shared.config.lock();
    if (!held->has_value() || !(*held)->problems().empty()) return std::nullopt;
    return **held;
}

}  // namespace

boost::asio::awaitable<void> supervise(std::shared_ptr<Shared> shared, SessionRunner runner,
                                       SuperviseOptions options) {
    while (!shared->shutting_down.load(std::memory_order_relaxed)) {
        std::optional<GatewayConfig> config = usable_config(*shared);
        if (!config) {
            common::log::info(kTarget, "waiting for configuration");
            // A wake proves nothing by itself, so the loop checks shutdown and configuration
            // again.
            co_await shared->wake_signal.wait();
            continue;
        }

        shared->restart_pending.store(false, std::memory_order_relaxed);
        *shared->session_error.lock() = std::nullopt;
        const common::Status outcome = co_await runner(shared, std::move(*config));
        *shared->session.lock() = std::nullopt;
        // Restart and shutdown both end as success; the loop condition tells them apart.
        if (outcome) continue;

        const std::string text = outcome.error().one_line();
        common::log::warn(kTarget, "session unavailable: {}", text);
        *shared->session_error.lock() = text;
        // Either signal cuts the wait short, so a new configuration need not sit out the 5 s
        // default.
        co_await bv_gateway_runtime::Signal::wait_any(shared->wake_signal, *shared->restart_signal,
                                                      options.retry_wait);
    }
}

}  // namespace bv_gateway
