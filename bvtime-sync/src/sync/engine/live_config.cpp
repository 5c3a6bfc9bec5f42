/*
 * Brings new configuration envelopes into a running engine. Between rounds a pending envelope is
 * applied in place and the active endpoint is found again in the rebuilt list, so the connection
 * survives. During connect and calibration, watch_material_config() only peeks at the envelope and
 * reports one that would change the endpoint in use; its caller then applies it and races again.
 */
#include <algorithm>
#include <limits>

#include "bvtime_sync/envelope.hpp"
#include "bvtime_sync/sync/engine.hpp"
#include "common/log.hpp"

namespace bvtime_sync {
namespace {

constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();

std::uint32_t best_group_of(const std::vector<Endpoint>& list) {
    std::uint32_t best = kNoGroup;
    for (const auto& endpoint : list)
        best = std::min(best, endpoint.group.value_or(kNoGroup));
    return best;
}

}  // namespace

// On success endpoints_ is rebuilt but active_ is left alone and may point at another endpoint, so
// a caller with a live path must look it up again by id or drop it.
bool SyncEngine::apply_envelope_json(std::string_view text) {
    auto applied = envelope::apply_envelope_json(text, config_);
    if (!applied.ok()) {
        common::log::warn(sync::kLogTarget, "ignoring unparseable config envelope: {}",
                          applied.error().to_string());
        return false;
    }
    endpoints_ = config_.effective_endpoints();
    return *applied;
}

// The envelope is taken before it is parsed, so one that fails is logged once and not retried.
bool SyncEngine::apply_pending_config() {
    auto text = pending_.take();
    if (!text) return false;
    common::log::info(sync::kLogTarget, "applying pending config envelope (endpoint list + profile rebuilt)");
    return apply_envelope_json(*text);
}

bool SyncEngine::apply_pending_config_live() {
    // Saved first, because the call below rebuilds the list that active_ indexes.
    const auto active_id = active_endpoint_id();
    if (!apply_pending_config()) return false;
    if (!active_id) return true;
    const auto found = std::find_if(endpoints_.begin(), endpoints_.end(),
                                    [&](const Endpoint& endpoint) { return endpoint.id == *active_id; });
    if (found == endpoints_.end()) {
        // transport_ stays open, so rounds go on over the old connection while an upgrade is
        // sought.
        active_.reset();
        upgrade_wanted_ = true;
        common::log::info(
            sync::kLogTarget,
            "live config apply: active endpoint '{}' removed from the fresh list; keeping the lock "
            "and migrating via the upgrade path",
            *active_id);
        return true;
    }
    active_ = static_cast<std::size_t>(found - endpoints_.begin());
    const std::uint32_t group = found->group.value_or(kNoGroup);
    const std::uint32_t best = best_group_of(endpoints_);
    upgrade_wanted_ = group != best;
    if (upgrade_wanted_)
        common::log::info(
            sync::kLogTarget,
            "live config apply: active endpoint '{}' now in group {} (best group {}); upgrade prober "
            "engaged",
            *active_id, group, best);
    return true;
}

// Material means that the endpoint in use is gone or a better group exists. In use in group 1, a
// fresh list with a group 0 is material; in use in group 0, it is not.
bool fresh_config_is_material(const SyncConfig& config, const std::optional<std::string>& id_in_use) {
    if (!id_in_use) return false;
    const auto list = config.effective_endpoints();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const Endpoint& endpoint) { return endpoint.id == *id_in_use; });
    if (found == list.end()) return true;
    return best_group_of(list) < found->group.value_or(kNoGroup);
}

// Parameters are taken by value so that the coroutine owns them across its sleeps. An empty result
// means cancelled.
boost::asio::awaitable<std::optional<std::string>> watch_material_config(
    std::shared_ptr<EngineEnvironment> env, PendingConfig pending, CancelHandle cancel, SyncConfig config,
    std::optional<std::string> id_in_use) {
    for (;;) {
        if (cancel.is_cancelled()) co_return std::nullopt;
        if (pending.is_pending()) {
            if (auto text = pending.peek()) {
                // Tried on a copy; the envelope stays pending, so one that is not material is left
                // for monitoring to apply.
                SyncConfig fresh = config;
                const auto applied = envelope::apply_envelope_json(*text, fresh);
                if (applied.ok() && *applied && fresh_config_is_material(fresh, id_in_use)) co_return text;
            }
        }
        co_await env->sleep(std::chrono::milliseconds(150));
    }
}

}  // namespace bvtime_sync
