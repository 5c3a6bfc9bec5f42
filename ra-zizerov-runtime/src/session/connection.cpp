/*
 * Carries one authority connection from connect to close. run_one_connection opens the socket,
 * sends session_start, marks the monitor connected, clears the engine's holdover and then stays in
 * OutputConnection::run. That loop takes incoming frames until the next one-second tick, and on
 * the tick compares the engine's status with the last one reported and sends a heartbeat when due.
 * Text frames go through handle_control, whose outcome becomes a status reply, a disconnect or
 * nothing. Success means the stop flag was seen; everything else that ends the connection comes
 * back as an error for the caller's retry logic.
 */
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/session/authority_socket.hpp"
#include "bv_gateway_runtime/session/output_session.hpp"
#include "bv_gateway_runtime/session/uplink.hpp"
#include "common/log.hpp"
#include "session/log_target.hpp"
#include "support/timeout_scale.hpp"

namespace bv_gateway_runtime::session {

namespace asio = boost::asio;

namespace {

// Also bounds how long a quiet connection waits before run looks at the stop flag again.
constexpr std::chrono::seconds kTick{1};

nlohmann::json session_start(UplinkEnvelope& envelope, const SessionConfig& settings, const RefClock& clock) {
    auto message = envelope.message("source_session_start");
    message["connector_id"] = settings.connector_id;
    message["source"] = {{"kind", "timecode_receiver"}, {"system", "ra-zizerov"}};
    message["capabilities"] = nlohmann::json::array({"timecode_output", "arm_warn_only"});
    message["legs"] = legs_json(settings.legs);
    message["source_clock"] = source_clock_json(clock.source_clock());
    return message;
}

// The first point of the 1 s grid after `now`.
SteadyClock::time_point next_on_grid(SteadyClock::time_point tick, SteadyClock::time_point now) {
    // Missed ticks are skipped, not made up. With tick 10 s and now 13.4 s, tick becomes 11 s, the
    // division yields 2 whole steps, and one more lands on 14 s. If now is exactly 11 s the result
    // is 12 s, so the tick returned lies strictly in the future.
    tick += kTick;
    if (tick <= now) tick += ((now - tick) / kTick + 1) * kTick;
    return tick;
}

// One connection's state while it is up.
class OutputConnection {
public:
    // The envelope reads settings_, not the parameter, which has been moved from by then. Members
    // are initialised in declaration order, so settings_ must stay declared before envelope_.
    OutputConnection(SessionConfig settings, SharedEngine engine, std::shared_ptr<RefClock> clock,
                     SendFailures send_failures, AuthoritySocket socket)
        : settings_(std::move(settings)),
          engine_(std::move(engine)),
          clock_(std::move(clock)),
          send_failures_(std::move(send_failures)),
          socket_(std::move(socket)),
          envelope_(settings_.display_id, settings_.connector_generation) {}

    const std::string& connector_session_id() const { return envelope_.connector_session_id(); }

    // A failed send leaves the socket as it is; run_one_connection follows up with drop_with.
    asio::awaitable<common::Status> send_session_start() {
        auto status = co_await socket_.send_text(message_text(session_start(envelope_, settings_, *clock_)));
        if (!status) co_return std::move(status).error().context("session_start send failed");
        co_return common::ok();
    }

    asio::awaitable<common::Status> run(const StopFlag& stop,
                                        std::optional<std::chrono::milliseconds>& retry_delay) {
        // The first tick is due at once, so a running output is reported without a second's delay.
        // The first heartbeat comes one full interval after this instant.
        auto next_tick = SteadyClock::now();
        auto last_heartbeat = next_tick;
        for (;;) {
            if (stop->load(std::memory_order_relaxed)) {
                co_await socket_.close();
                co_return common::ok();
            }
            // An empty result means nothing arrived before next_tick, and the code below then
            // handles the tick.
            auto incoming = co_await socket_.receive_until(next_tick);
            if (incoming) {
                auto ended = co_await take(std::move(*incoming), retry_delay);
                // take has already dropped the socket on each of its error paths, so the error
                // passes through unchanged.
                if (!ended) co_return ended;
                // next_tick stays as it was, so incoming traffic does not push the tick further
                // away.
                continue;
            }
            // The tick's own instant on the grid, not the moment it was taken:
            // a heartbeat of whole seconds then falls on the grid instead of
            // slipping a tick whenever the wake-up is late.
            const auto tick_at = next_tick;
            next_tick = next_on_grid(next_tick, SteadyClock::now());
            const bool heartbeat_due = tick_at >= deadline_after(last_heartbeat, settings_.heartbeat);
            if (auto status =
                    current_status(settings_, engine_, *clock_, send_failures_, connector_session_id())) {
                // An unchanged status is sent only together with a heartbeat. When current_status
                // has nothing to report, the heartbeat below still goes out alone.
                if (!last_reported_ || *last_reported_ != reported_of(*status) || heartbeat_due) {
                    auto sent = co_await send_status(std::move(*status));
                    if (!sent) co_return sent;
                }
            }
            if (heartbeat_due) {
                last_heartbeat = tick_at;
                auto heartbeat = envelope_.message("source_heartbeat");
                heartbeat["source_clock"] = source_clock_json(clock_->source_clock());
                auto sent = co_await socket_.send_text(message_text(heartbeat));
                if (!sent)
                    co_return co_await drop_with(std::move(sent).error().context("heartbeat send failed"));
            }
        }
    }

    // The result is an error in every case, which lets callers return it directly or call error()
    // on it without a check.
    asio::awaitable<common::Status> drop_with(common::Error error) {
        co_await socket_.drop();
        co_return error;
    }

private:
    // An incoming item; an error ends the connection.
    asio::awaitable<common::Status> take(AuthorityIncoming incoming,
                                         std::optional<std::chrono::milliseconds>& retry_delay) {
        switch (incoming.kind) {
            case AuthorityIncoming::Kind::End:
                // An orderly end of the stream counts as an error too, since only a stop may end
                // run with success; this is what makes run_session connect again.
                co_return co_await drop_with(common::Error("socket closed"));
            case AuthorityIncoming::Kind::Failed:
                co_return co_await drop_with(std::move(incoming.error));
            case AuthorityIncoming::Kind::Other:
                co_return common::ok();
            case AuthorityIncoming::Kind::Text:
                break;
        }
        auto outcome = handle_control(settings_, engine_, *clock_, send_failures_, incoming.text,
                                      connector_session_id());
        if (auto* reply = std::get_if<ControlOutcome::Reply>(&outcome.action)) {
            // A reply goes out even if it equals the last report. send_status records it, so the
            // next tick does not repeat it without a heartbeat.
            co_return co_await send_status(std::move(reply->status));
        }
        if (auto* disconnect = std::get_if<ControlOutcome::Disconnect>(&outcome.action)) {
            const auto delay_ms = disconnect->retry_after_ms;
            // The wire value is unsigned and the chrono count signed, so a value beyond the signed
            // maximum would turn negative in the cast; it is capped instead. The caller reads
            // retry_delay after the connection has ended and waits that long in place of its own
            // backoff step.
            retry_delay = delay_ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())
                              ? std::chrono::milliseconds::max()
                              : std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms));
            co_return co_await drop_with(common::Error(fmt::format(
                "authority requested disconnect ({}), retry after {} ms", disconnect->reason, delay_ms)));
        }
        co_return common::ok();
    }

    asio::awaitable<common::Status> send_status(bv_gateway_core::SourceOutputStatus status) {
        // The sequence number is taken here and not in build_status, so a status that is built but
        // not sent uses up none. The report is recorded before the send; if the send fails, the
        // record goes away with the connection.
        status.source_observation_seq = envelope_.next_seq();
        last_reported_ = reported_of(status);
        auto sent = co_await socket_.send_text(status_json(status));
        if (!sent) co_return co_await drop_with(std::move(sent).error().context("status send failed"));
        co_return common::ok();
    }

    SessionConfig settings_;
    SharedEngine engine_;
    std::shared_ptr<RefClock> clock_;
    SendFailures send_failures_;
    AuthoritySocket socket_;
    UplinkEnvelope envelope_;
    // Empty on a new connection, so the first status there is sent even if the previous connection
    // had already reported the same.
    std::optional<ReportedStatus> last_reported_;
};

}  // namespace

// retry_delay is written only when the authority asks for a disconnect. It is held by reference
// across suspensions, so the caller must keep it alive until this coroutine finishes.
asio::awaitable<common::Result<void, SessionError>> run_one_connection(
    SessionConfig settings, SharedEngine engine, std::shared_ptr<RefClock> clock, StopFlag stop,
    SendFailures send_failures, std::optional<std::chrono::milliseconds>& retry_delay) {
    auto socket = co_await AuthoritySocket::connect(settings.authority_url, settings.token,
                                                    support::scaled_limit(kConnectLimit));
    // A connect error goes up without SessionError::failed, and the caller then asks it for a
    // refused status.
    if (!socket) co_return std::move(socket).error();

    // Copied before settings is moved into the connection; copies of the monitor share one state.
    auto monitor = settings.monitor;
    OutputConnection connection(std::move(settings), engine, std::move(clock), std::move(send_failures),
                                std::move(*socket));
    auto started = co_await connection.send_session_start();
    if (!started) {
        auto dropped = co_await connection.drop_with(std::move(started).error());
        co_return SessionError::failed(std::move(dropped).error());
    }

    common::log::info(kLogTarget, "session up: {}", connection.connector_session_id());
    monitor.set_connected(true);
    // Cleared only once session_start is out, so a connection that fails earlier leaves holdover
    // on. run_session sets it again after a failure.
    engine->lock()->set_holdover(false);
    auto ended = co_await connection.run(stop, retry_delay);
    if (!ended) co_return SessionError::failed(std::move(ended).error());
    co_return common::Result<void, SessionError>();
}

}  // namespace bv_gateway_runtime::session
