/*
 * Keeps the output session alive across connections until the stop flag is set. Each round
 * resolves the settings, runs one connection and, if that fails, records the error, puts the
 * engine in holdover and waits before the next round. The configured settings stay unchanged, and
 * each connection gets its own resolved copy.
 */
#include <utility>

#include <fmt/format.h>

#include "bv_gateway_runtime/session/authority_socket.hpp"
#include "bv_gateway_runtime/session/output_session.hpp"
#include "bv_gateway_runtime/session/reconnect.hpp"
#include "common/log.hpp"
#include "session/log_target.hpp"

namespace bv_gateway_runtime::session {

namespace asio = boost::asio;

namespace {

void set_holdover(const SharedEngine& engine) {
    engine->lock()->set_holdover(true);
}

}  // namespace

asio::awaitable<void> run_session(SessionConfig settings, SharedEngine engine,
                                  std::shared_ptr<RefClock> clock, StopFlag stop,
                                  SendFailures send_failures) {
    Backoff backoff(settings.time);
    // Limits the retry without a wait after a 401 to one in a row.
    bool retried_at_once = false;
    for (;;) {
        if (stop->load(std::memory_order_relaxed)) co_return;

        auto resolved = co_await settings_for_next_connection(settings, backoff, stop, kLogTarget,
                                                              [&engine] { set_holdover(engine); });
        // The helper has already slept through its backoff or park, so going round again does not
        // spin.
        if (!resolved) continue;

        const auto started = settings.time->now();
        // Fresh for each attempt, so a delay the authority asked for applies to one wait only.
        std::optional<std::chrono::milliseconds> retry_delay;
        auto ended = co_await run_one_connection(std::move(*resolved), engine, clock, stop, send_failures,
                                                 retry_delay);
        settings.monitor.set_connected(false);
        // Success means the connection ended because of the stop flag.
        if (ended) co_return;

        const auto& error = ended.error();
        common::log::warn(kLogTarget, "session ended: {}", error.one_line());
        settings.monitor.set_error(error.one_line());
        set_holdover(engine);

        if (settings.exchange) {
            if (is_auth_rejection(error)) {
                settings.exchange->invalidate();
                // A first 401 may just mean that the cached token has lapsed, so a new exchange is
                // tried at once. A second one falls through to the backoff.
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
        // A connection that lasted long enough also earns a new immediate retry.
        if (backoff.reset_after(settings.time->now() - started)) retried_at_once = false;
        co_await backoff.wait(stop, retry_delay);
    }
}

}  // namespace bv_gateway_runtime::session
