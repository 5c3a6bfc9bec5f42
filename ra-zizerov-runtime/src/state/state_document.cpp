/*
 * Assembles the status document from the configuration, the provisioning flow, the session and
 * facts about the process. state_json() takes its locks one after another and holds none of them
 * while asking for the next, so its parts may come from slightly different moments. A missing
 * configuration, flow or session appears as null and keeps its key.
 */
#include <chrono>
#include <optional>
#include <string>

#include "bv_gateway_runtime/config/model.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "common/broken_invariant.hpp"
#include "common/platform.hpp"
#include "common/version.hpp"

namespace bv_gateway_runtime {
namespace {

// The configuration as the page sees it: its JSON form with both tokens
// replaced by whether they are set.
nlohmann::json masked_config(const GatewayConfig& config) {
    const bool token_set = config.resolve_token().has_value();
    // An empty device token counts as not set.
    const bool device_token_set = config.authority.device_token && !config.authority.device_token->empty();
    nlohmann::json document = config.serialize();
    if (!document.is_object()) common::broken_invariant("config serializes");
    nlohmann::json& authority = document["authority"];
    // Erasing by key from a null value would throw, so an authority that is missing or not an
    // object is first replaced by an empty one.
    if (!authority.is_object()) authority = nlohmann::json::object();
    authority.erase("token");
    authority.erase("device_token");
    authority["token_set"] = token_set;
    authority["device_token_set"] = device_token_set;
    authority["provisioned"] = config.provisioned();
    return document;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace

nlohmann::json Shared::state_json() {
    // Copied so that the lock is released at the end of this statement and not held while the
    // document is built.
    std::optional<GatewayConfig> held = *config.lock();

    nlohmann::json document = nlohmann::json::object();
    nlohmann::json problems = nlohmann::json::array();
    if (held) {
        document["config"] = masked_config(*held);
        for (auto& sentence : held->problems())
            problems.push_back(std::move(sentence));
    } else {
        document["config"] = nullptr;
    }

    nlohmann::json provision = nullptr;
    {
        auto flow = provisioner.lock();
        if (*flow) provision = (*flow)->state_json();
    }

    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    document["version"] = std::string(common::kProgramVersion);
    document["platform"] = std::string(common::platform_name());
    document["windows_midi"] = nullptr;
    // Clamped at zero so that the cast to unsigned cannot turn a negative count into a huge one.
    document["uptime_s"] = static_cast<std::uint64_t>(std::max<std::int64_t>(uptime.count(), 0));
    document["config_path"] = config_path.string();
    document["configured"] = held.has_value();
    document["config_problems"] = std::move(problems);
    document["config_error"] = optional_text(*config_error.lock());
    document["restart_pending"] = restart_pending.load(std::memory_order_relaxed);
    document["session_error"] = optional_text(*session_error.lock());
    document["provision"] = std::move(provision);
    document["session"] = session_json();
    return document;
}

}  // namespace bv_gateway_runtime
