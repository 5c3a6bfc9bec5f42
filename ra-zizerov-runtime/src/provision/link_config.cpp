/*
 * Stores the outcome of a claimed pairing: the device token and display id are merged into the
 * held configuration, saved to disk, and only then put in place in memory. When no configuration
 * is held, an existing file is first copied aside. Afterwards the config error is cleared, the
 * restart flag is set from whether a session exists, and the wake signal is notified.
 */
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "common/log.hpp"
#include "bv_gateway_runtime/provision/exchange.hpp"
#include "bv_gateway_runtime/provision/pairing.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "config/os_io.hpp"

namespace bv_gateway_runtime::provision {
namespace {

std::uint64_t unix_ms_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives a negative count, which would turn huge as unsigned, so it
    // becomes 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// With no configuration held, a file in its place is one that could not be
// loaded: the link must not destroy the operator's settings in it, so they
// are copied aside before the new file replaces it.
common::Status keep_unreadable_config(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return common::ok();
    std::filesystem::path aside = path;
    aside += fmt::format(".unreadable-{}", unix_ms_now());
    std::filesystem::copy_file(path, aside, std::filesystem::copy_options::none, error);
    if (error) {
        return config::os_io::os_error(error.value())
            .context(fmt::format("keeping a copy of {}", path.string()));
    }
    common::log::info(kLogTarget, "kept the unreadable config {} as {}", path.string(), aside.string());
    return common::ok();
}

}  // namespace

common::Status link_config(Shared& shared, const StatusResponse& status) {
    bool session_running = false;
    {
        auto config = shared.config.lock();
        GatewayConfig linked;
        if (*config) {
            linked = config->value().clone();
        } else if (auto kept = keep_unreadable_config(shared.config_path); !kept) {
            return std::move(kept).error().context("writing linked config");
        }
        linked.authority.device_token = status.device_token;
        linked.authority.display_id = status.display_id;
        // Saving comes before the assignment to *config, so a failed save leaves the configuration
        // in memory as it was.
        if (auto saved = config::save(shared.config_path, linked); !saved) {
            return std::move(saved).error().context("writing linked config");
        }
        // The session lock is taken while the config lock is held; code that needs both must keep
        // this order or risk deadlock.
        session_running = shared.session.lock()->has_value();
        *config = std::move(linked);
    }
    shared.config_error.lock()->reset();
    shared.restart_pending.store(session_running, std::memory_order_relaxed);
    shared.wake_signal.notify();
    return common::ok();
}

}  // namespace bv_gateway_runtime::provision
