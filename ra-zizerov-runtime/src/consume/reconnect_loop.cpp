/*
 * Runs consume connections one after another until the stop flag is set or a connection ends
 * without an error. Each pass resolves settings for one connection, runs it, then reports the
 * error and waits in the backoff before trying again. The backoff and the input engine outlive the
 * single connection, while the resolved settings do not.
 */
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "bv_gateway_runtime/consume/source_uplink.hpp"
#include "bv_gateway_runtime/session/reconnect.hpp"
#include "common/log.hpp"
#include "consume/log_target.hpp"

namespace bv_gateway_runtime::consume {

namespace asio = boost::asio;

namespace {

bool input_died(const session::SessionError& error) {
    return error.kind() == session::SessionError::Kind::InputClosed;
}

}  // namespace

asio::awaitable<void> run_consume(ConsumeConfig config, SharedInputEngine engine,
                                  std::shared_ptr<RefClock> clock, session::StopFlag stop, ObsSource source) {
    session::Backoff backoff(config.session_config.time);
    bool restart_requested_for_input = false;
    auto& monitor = config.session_config.monitor;
    const auto& time = *config.session_config.time;
    for (;;) {
        if (stop->load(std::memory_order_relaxed)) co_return;

        auto resolved = co_await session::settings_for_next_connection(config.session_config, backoff, stop,
                                                                       kLogTarget, [] {});
        // Goes back to the stop check without passing through the wait at the bottom.
        if (!resolved) continue;

        // The resolved settings go into a copy, so the next pass resolves again from the original
        // config.
        ConsumeConfig connection_config = config;
        connection_config.session_config = std::move(*resolved);
        config.mapping.bind_display(connection_config.session_config.display_id);
        // Taken after the settings are resolved, so the time given to reset_after covers the
        // connection alone.
        const auto started = time.now();
        std::optional<std::chrono::milliseconds> retry_delay;
        auto ended = co_await run_one_connection(connection_config, engine, clock, stop, source, retry_delay);
        // Comes before the check of the result, so a clean end clears the connected state too.
        monitor.set_connected(false);
        if (ended) co_return;

        const auto& error = ended.error();
        common::log::warn(kLogTarget, "consume session ended: {}", error.one_line());
        monitor.set_error(error.one_line());
        if (config.session_config.exchange && session::is_auth_rejection(error))
            config.session_config.exchange->invalidate();
        // The flag is never cleared, so one run_consume call notifies the restart signal at most
        // once. The loop keeps retrying afterwards, until the stop flag is set.
        if (input_died(error) && !restart_requested_for_input && config.mapping.restart_signal()) {
            // In serve mode the supervisor sets the session up again, which
            // reopens the input (and retries while the device is absent).
            restart_requested_for_input = true;
            config.mapping.restart_signal()->notify();
        }
        backoff.reset_after(time.now() - started);
        co_await backoff.wait(stop, retry_delay);
    }
}

}  // namespace bv_gateway_runtime::consume
