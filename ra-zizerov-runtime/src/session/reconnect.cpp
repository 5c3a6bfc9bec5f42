/*
 * Decides how long to wait between connection attempts and which settings the next one uses.
 * settings_for_next_connection either returns usable settings or does the waiting itself and
 * returns nothing, so its caller can simply loop. The two predicates sort connection errors by the
 * status the authority refused with.
 */
#include "bv_gateway_runtime/session/reconnect.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/log.hpp"

namespace bv_gateway_runtime::session {

namespace asio = boost::asio;

asio::awaitable<void> Backoff::wait(const StopFlag& stop,
                                    std::optional<std::chrono::milliseconds> commanded) {
    // A commanded delay replaces the step for this sleep only; the step still doubles afterwards.
    // From a reset the own steps run 1 s, 2 s, 4 s up to kLongestBackoff.
    co_await stop_aware_sleep(*time_, commanded.value_or(next_), stop);
    next_ = std::min<std::chrono::milliseconds>(next_ * 2, kLongestBackoff);
}

bool Backoff::reset_after(SteadyClock::duration lasted) {
    // A connection of exactly kLongConnection does not reset the backoff.
    if (lasted <= kLongConnection) return false;
    next_ = std::chrono::seconds(1);
    return true;
}

asio::awaitable<std::optional<SessionConfig>> settings_for_next_connection(
    const SessionConfig& settings, Backoff& backoff, const StopFlag& stop, std::string_view log_target,
    const std::function<void()>& on_revoked) {
    auto resolved = co_await resolve_connection(settings.clone());
    auto* failure = std::get_if<ResolveError>(&resolved);
    if (!failure) co_return std::get<SessionConfig>(std::move(resolved));

    auto monitor = settings.monitor;
    if (std::holds_alternative<ResolveError::Revoked>(failure->kind)) {
        monitor.set_unlinked(true);
        monitor.set_error("pairing revoked — link the bridge again");
        on_revoked();
        const auto park = next_revoked_park(settings);
        common::log::warn(log_target, "token exchange: pairing revoked — parking unlinked for {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(park).count());
        const bool rechecked = co_await park_sleep(*settings.time, park, stop, monitor);
        // After a requested recheck the next revoked park starts from the shortest pause again.
        if (rechecked) reset_revoked_park(settings);
        co_return std::nullopt;
    }
    const auto& error = std::get<ResolveError::Failed>(failure->kind).error;
    common::log::warn(log_target, "token exchange failed: {}", error.one_line());
    monitor.set_error(fmt::format("token exchange: {}", error.one_line()));
    co_await backoff.wait(stop);
    co_return std::nullopt;
}

bool is_auth_rejection(const SessionError& error) {
    // An error without a refused status compares unequal, so the result is false.
    return error.refused_status() == 401u;
}

bool is_stale_bundle_signal(const SessionError& error) {
    const auto status = error.refused_status();
    // The range includes 401, which run_session tests for first.
    return status && *status >= 400 && *status <= 499;
}

}  // namespace bv_gateway_runtime::session
