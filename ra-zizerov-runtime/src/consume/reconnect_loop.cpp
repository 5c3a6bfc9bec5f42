#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "bv_gateway_runtime/consume/source_uplink.hpp"
#include "bv_gateway_runtime/session/output_session.hpp"
#include "common/log.hpp"
#include "consume/log_target.hpp"

namespace bv_gateway_runtime::consume {

namespace asio = boost::asio;
using session::SteadyClock;

namespace {

std::chrono::milliseconds doubled(std::chrono::milliseconds backoff) {
    return std::min<std::chrono::milliseconds>(backoff * 2, session::kLongestBackoff);
}

bool input_died(const session::SessionError& error) {
    return error.kind() == session::SessionError::Kind::InputClosed;
}

}  // namespace

asio::awaitable<void> run_consume(ConsumeConfig config, SharedInputEngine engine,
                                  std::shared_ptr<RefClock> clock, session::StopFlag stop, ObsSource source) {
    std::chrono::milliseconds backoff{std::chrono::seconds(1)};
    bool restart_requested_for_input = false;
    auto& monitor = config.session_config.monitor;
    for (;;) {
        if (stop->load(std::memory_order_relaxed)) co_return;

        auto resolved = co_await session::resolve_connection(config.session_config.clone());
        if (auto* failure = std::get_if<session::ResolveError>(&resolved)) {
            if (std::holds_alternative<session::ResolveError::Revoked>(failure->kind)) {
                monitor.set_unlinked(true);
                monitor.set_error("pairing revoked — link the bridge again");
                const auto park = session::next_revoked_park(config.session_config);
                common::log::warn(kLogTarget, "token exchange: pairing revoked — parking unlinked for {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(park).count());
                const bool rechecked = co_await session::park_sleep(park, stop, monitor);
                if (rechecked) session::reset_revoked_park(config.session_config);
                continue;
            }
            const auto& error = std::get<session::ResolveError::Failed>(failure->kind).error;
            common::log::warn(kLogTarget, "token exchange failed: {}", error.one_line());
            monitor.set_error(fmt::format("token exchange: {}", error.one_line()));
            co_await session::stop_aware_sleep(backoff, stop);
            backoff = doubled(backoff);
            continue;
        }

        ConsumeConfig connection_config = config;
        connection_config.session_config = std::get<session::SessionConfig>(std::move(resolved));
        config.mapping.bind_display(connection_config.session_config.display_id);
        const auto started = SteadyClock::now();
        std::optional<std::chrono::milliseconds> retry_delay;
        auto ended = co_await run_one_connection(connection_config, engine, clock, stop, source, retry_delay);
        monitor.set_connected(false);
        if (ended) co_return;

        const auto& error = ended.error();
        common::log::warn(kLogTarget, "consume session ended: {}", error.one_line());
        monitor.set_error(error.one_line());
        if (config.session_config.exchange && session::is_auth_rejection(error))
            config.session_config.exchange->invalidate();
        if (input_died(error) && !restart_requested_for_input && config.mapping.restart_signal()) {
            // In serve mode the supervisor sets the session up again, which
            // reopens the input (and retries while the device is absent).
            restart_requested_for_input = true;
            config.mapping.restart_signal()->notify();
        }
        if (SteadyClock::now() - started > session::scaled(session::kLongConnection))
            backoff = std::chrono::seconds(1);
        co_await session::stop_aware_sleep(retry_delay.value_or(backoff), stop);
        backoff = doubled(backoff);
    }
}

}  // namespace bv_gateway_runtime::consume
