#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/provision/exchange.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "common/log.hpp"
#include "support/file_io.hpp"

namespace bv_gateway_runtime {
namespace {

using provision::kLogTarget;

std::uint64_t unix_ms_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// With no configuration held, a file in its place is one that could not be
// loaded. The link must not destroy the operator's settings in it, so the
// file is moved aside before the new one is saved: a rename needs only the
// folder's write permission, as the save does, where a copy would have to
// read a file that may well be unreadable. Gives where the file went, or
// none when there was none.
common::Result<std::optional<std::filesystem::path>> move_unreadable_config_aside(
    const std::filesystem::path& path) {
    // A folder in the file's place is not the operator's settings; the save
    // refuses to replace it.
    std::error_code status_error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, status_error)))
        return std::optional<std::filesystem::path>();
    // "<name>.unreadable-<ms>", cut short as the files beside it are when the
    // configuration's own name leaves no room for the ending.
    std::string ending = path.extension().string();
    if (!ending.empty()) ending.erase(0, 1);
    ending += fmt::format("{}unreadable-{}", ending.empty() ? "" : ".", unix_ms_now());
    const std::filesystem::path aside = support::sibling_with_extension(path, ending);
    int errnum = 0;
    if (auto moved = support::rename_no_replace(path, aside, &errnum); !moved) {
        // No file there, nor (ENOTDIR) any folder for one: the save reports it.
        if (errnum == ENOENT || errnum == ENOTDIR) return std::optional<std::filesystem::path>();
        return std::move(moved).error().context(fmt::format("moving {} aside", path.string()));
    }
    return std::optional<std::filesystem::path>(std::move(aside));
}

}  // namespace

common::Status Shared::link(const StatusResponse& status) {
    bool session_running = false;
    {
        auto held = config.lock();
        GatewayConfig linked;
        std::optional<std::filesystem::path> aside;
        if (*held) {
            linked = held->value();
        } else {
            auto moved = move_unreadable_config_aside(config_path);
            if (!moved) return std::move(moved).error().context("writing linked config");
            aside = std::move(*moved);
        }
        linked.authority.device_token = status.device_token;
        linked.authority.display_id = status.display_id;
        if (auto saved = config::save(config_path, linked); !saved) {
            // The operator's file goes back where it was; if it cannot, it
            // stays aside, never lost.
            if (aside && !support::rename_no_replace(*aside, config_path)) {
                common::log::warn(kLogTarget, "kept the unreadable config {} as {}", config_path.string(),
                                  aside->string());
            }
            return std::move(saved).error().error().context("writing linked config");
        }
        if (aside) {
            common::log::info(kLogTarget, "kept the unreadable config {} as {}", config_path.string(),
                              aside->string());
        }
        session_running = session.lock()->has_value();
        *held = std::move(linked);
    }
    config_error.lock()->reset();
    restart_pending.store(session_running, std::memory_order_relaxed);
    wake_signal.notify();
    return common::ok();
}

}  // namespace bv_gateway_runtime
