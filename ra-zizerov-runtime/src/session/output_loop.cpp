#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "bv_gateway_runtime/session/authority_socket.hpp"
#include "bv_gateway_runtime/session/output_session.hpp"
#include "common/log.hpp"
#include "session/log_target.hpp"

namespace bv_gateway_runtime::session {

namespace asio = boost::asio;

namespace {

std::chrono::milliseconds doubled(std::chrono::milliseconds backoff) {
    return std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
}

void set_holdover(const SharedEngine& engine) {
    engine->lock()->set_holdover(true);
}

}  // namespace

bool is_auth_rejection(const SessionError& error) {
    return error.refused_status() == 401u;
}

bool is_stale_bundle_signal(const SessionError& error) {
    const auto status = error.refused_status();
    return status && *status >= 400 && *status <= 499;
}

asio::awaitable<void> run_session(SessionConfig settings, SharedEngine engine,
                                  std::shared_ptr<RefClock> clock, StopFlag stop,
                                  SendFailures send_failures) {
    std::chrono::milliseconds backoff{std::chrono::seconds(1)};
    bool retried_at_once = false;
    for (;;) {
        if (stop->load(std::memory_order_relaxed)) co_return;

        auto resolved = co_await resolve_connection(settings.clone());
        if (auto* failure = std::get_if<ResolveError>(&resolved)) {
            if (std::holds_alternative<ResolveError::Revoked>(failure->kind)) {
                settings.monitor.set_unlinked(true);
                settings.monitor.set_error("pairing revoked — link the bridge again");
                set_holdover(engine);
                const auto park = next_revoked_park(settings);
                common::log::warn(kLogTarget, "token exchange: pairing revoked — parking unlinked for {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(park).count());
                const bool rechecked = co_await park_sleep(park, stop, settings.monitor);
                if (rechecked) reset_revoked_park(settings);
                continue;
            }
            const auto& error = std::get<ResolveError::Failed>(failure->kind).error;
            common::log::warn(kLogTarget, "token exchange failed: {}", error.one_line());
            settings.monitor.set_error(fmt::format("token exchange: {}", error.one_line()));
            co_await stop_aware_sleep(backoff, stop);
            backoff = doubled(backoff);
            continue;
        }

        const auto started = SteadyClock::now();
        std::optional<std::chrono::milliseconds> retry_delay;
        auto ended = co_await run_one_connection(std::get<SessionConfig>(std::move(resolved)), engine, clock,
                                                 stop, send_failures, retry_delay);
        settings.monitor.set_connected(false);
        if (ended) co_return;

        const auto& error = ended.error();
        common::log::warn(kLogTarget, "session ended: {}", error.one_line());
        settings.monitor.set_error(error.one_line());
        set_holdover(engine);

        if (settings.exchange) {
            if (is_auth_rejection(error)) {
                settings.exchange->invalidate();
                if (!retried_at_once) {
                    retried_at_once = true;
                    continue;
                }
            } else {
                retried_at_once = false;
                if (is_stale_bundle_signal(error)) {
                    common::log::warn(kLogTarget, "authority refused the exchanged bundle — re-exchanging");
                    settings.exchange->invalidate();
                }
            }
        }
        if (SteadyClock::now() - started > scaled(kLongConnection)) {
            backoff = std::chrono::seconds(1);
            retried_at_once = false;
        }
        co_await stop_aware_sleep(retry_delay.value_or(backoff), stop);
        backoff = doubled(backoff);
    }
}

}  // namespace bv_gateway_runtime::session
