#include <algorithm>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_core/protocol/control_message.hpp"
#include "bv_gateway_runtime/consume/mapping_intake.hpp"
#include "bv_gateway_runtime/consume/source_uplink.hpp"
#include "bv_gateway_runtime/consume/uplink.hpp"
#include "bv_gateway_runtime/session/authority_socket.hpp"
#include "common/debug_text.hpp"
#include "common/log.hpp"
#include "common/number_text.hpp"
#include "consume/held_up_input.hpp"
#include "consume/log_target.hpp"
#include "consume/mapping_handling.hpp"
#include "support/timeout_scale.hpp"

namespace bv_gateway_runtime::consume {

namespace asio = boost::asio;
using session::AuthorityIncoming;
using session::AuthoritySocket;
using session::SteadyClock;

namespace {

// How often an idle connection looks for a message or an observation. The
// observation channel has no wake-up of its own, and a receive raced against
// other waits could drop a message that arrived as it lost the race.
constexpr std::chrono::milliseconds kPollPeriod{2};

std::chrono::milliseconds millis_of(std::uint64_t ms) {
    const auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, most)));
}

// The three things a connection serves; each pass looks at them in a cycle
// from a random start, so that a flood on one cannot starve the others.
enum class Member { Socket = 0, Observation = 1, Tick = 2 };

using Ended = common::Result<void, session::SessionError>;

// A step's failure as the end of the connection.
Ended ended_by(common::Status status) {
    if (status) return Ended();
    return session::SessionError::failed(std::move(status).error());
}

class ConsumeConnection {
public:
    ConsumeConnection(const ConsumeConfig& config, const SharedInputEngine& engine,
                      const std::shared_ptr<RefClock>& clock, ObsSource& source, AuthoritySocket socket)
        : config_(config),
          engine_(engine),
          clock_(clock),
          source_(source),
          socket_(std::move(socket)),
          uplink_(config, config.mapping.snapshot()),
          cadence_(config.session_config.heartbeat),
          random_(std::random_device{}()) {}

    asio::awaitable<common::Status> send(Outgoing outgoing) {
        auto sent = co_await socket_.send_text(std::move(outgoing.text));
        if (!sent) co_return std::move(sent).error().context(std::string(outgoing.failure_context));
        co_return common::ok();
    }

    asio::awaitable<common::Status> send_optional(std::optional<Outgoing> outgoing) {
        if (!outgoing) co_return common::ok();
        co_return co_await send(std::move(*outgoing));
    }

    asio::awaitable<common::Status> announce() {
        auto sent = co_await send(uplink_.session_start(config_, *clock_));
        if (!sent) co_return sent;
        common::log::info(kLogTarget, "consume session up: {}", uplink_.connector_session_id());
        const bool suspended =
            uplink_.mapping() && uplink_.mapping()->mode == bv_gateway_core::MappingMode::Suspended;
        if (uplink_.quiet(config_) && !suspended) {
            common::log::info(
                kLogTarget,
                "no media id in force (no commanded mapping, no local one) — waiting for a commanded "
                "mapping from the cloud player; this session tracks and heartbeats but asserts no "
                "timeline");
        }
        config_.session_config.monitor.set_connected(true);
        co_return common::ok();
    }

    asio::awaitable<Ended> run(const session::StopFlag& stop,
                               std::optional<std::chrono::milliseconds>& retry_delay) {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        // What queued up while no connection was taking it in is history: fed
        // to the engine now it would be asserted as current, and a loss judged
        // while it drains would be invented. The first tick, due at once,
        // then judges the engine's lock against the time now.
        if (const auto ref_now = clock_->now_ref_ms()) source_.drop_before(*ref_now);
        next_tick_ = SteadyClock::now();
        last_heartbeat_ = next_tick_;
        for (;;) {
            if (stop->load(std::memory_order_relaxed)) {
                co_await socket_.close();
                co_return Ended();
            }
            auto handled = co_await take_ready(retry_delay);
            if (!handled) {
                co_await socket_.drop();
                co_return std::move(handled).error();
            }
            if (*handled) continue;
            // Nothing ready: a loss the input's evidence shows is judged at
            // once, not only on the tick.
            if (auto judged = co_await judge_silence(); !judged) {
                co_await socket_.drop();
                co_return std::move(judged).error();
            }
            // Look again shortly, or at the tick. Only looks that take nothing
            // are ever abandoned, so nothing is lost.
            poll.expires_at(std::min(next_tick_, SteadyClock::now() + kPollPeriod));
            co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::awaitable<common::Status> drop_with(common::Error error) {
        co_await socket_.drop();
        co_return error;
    }

private:
    // One member that is ready now, starting at a random one so that a flood
    // on one cannot starve the others. True when one was handled.
    asio::awaitable<common::Result<bool, session::SessionError>> take_ready(
        std::optional<std::chrono::milliseconds>& retry_delay) {
        const int start = std::uniform_int_distribution<int>(0, 2)(random_);
        for (int k = 0; k < 3; ++k) {
            const auto member = static_cast<Member>((start + k) % 3);
            Ended status;
            if (member == Member::Socket) {
                auto incoming = socket_.try_receive();
                if (!incoming) continue;
                status = ended_by(co_await on_socket(std::move(*incoming), retry_delay));
            } else if (member == Member::Observation) {
                if (!source_.ready()) continue;
                status = co_await on_observation();
            } else {
                if (SteadyClock::now() < next_tick_) continue;
                status = co_await on_tick();
            }
            if (!status) co_return std::move(status).error();
            co_return true;
        }
        co_return false;
    }

    asio::awaitable<Ended> on_observation() {
        auto step = source_.take(engine_);
        if (step.closed)
            co_return session::SessionError::input_closed(common::Error("observation source closed"));
        if (!step.event) co_return Ended();
        co_return ended_by(co_await send_optional(uplink_.forward(*step.event, config_, *clock_)));
    }

    // The loss check: silence judged from what the input vouches for (none
    // while the clock has no time).
    asio::awaitable<Ended> judge_silence() {
        const auto ref_now = clock_->now_ref_ms();
        if (!ref_now) co_return Ended();
        // What the input vouches for is read first: everything it had sent by
        // then is among what is taken in next, so a loop that fell behind
        // judges with all the evidence the input gave.
        const auto hearing = source_.hearing();
        while (source_.ready_by(*ref_now)) {
            auto taken = co_await on_observation();
            if (!taken) co_return taken;
        }
        std::optional<bv_gateway_core::InputEvent> lost;
        SilenceJudgement judgement;
        std::optional<double> last_observed;
        {
            auto held = engine_->lock();
            judgement = source_.judge(hearing, *ref_now, *held);
            if (held->last_observation) last_observed = held->last_observation->ref_ms;
            lost = held->step(judgement.judged_ref_ms);
        }
        held_up_.look(judgement, *ref_now, last_observed.has_value());
        if (!lost) co_return Ended();
        log_loss(judgement, *ref_now, last_observed);
        co_return ended_by(co_await send_optional(uplink_.forward(*lost, config_, *clock_)));
    }

    asio::awaitable<Ended> on_tick() {
        const auto now = SteadyClock::now();
        next_tick_ += kTickPeriod;
        if (next_tick_ <= now) next_tick_ += ((now - next_tick_) / kTickPeriod + 1) * kTickPeriod;

        if (auto judged = co_await judge_silence(); !judged) co_return judged;
        if (uplink_.pending_start() && anchor_worthy(clock_->source_clock())) {
            auto sent = co_await send_optional(uplink_.reassert(std::nullopt, config_, engine_, *clock_));
            if (!sent) co_return ended_by(std::move(sent));
        }
        if (SteadyClock::now() - last_heartbeat_ >= cadence_) {
            last_heartbeat_ = SteadyClock::now();
            co_return ended_by(co_await send(uplink_.heartbeat(config_, *clock_)));
        }
        co_return Ended();
    }

    asio::awaitable<common::Status> on_socket(AuthorityIncoming incoming,
                                              std::optional<std::chrono::milliseconds>& retry_delay) {
        switch (incoming.kind) {
            case AuthorityIncoming::Kind::End:
                co_return common::Error("socket closed");
            case AuthorityIncoming::Kind::Failed:
                co_return std::move(incoming.error);
            case AuthorityIncoming::Kind::Other:
                co_return common::ok();
            case AuthorityIncoming::Kind::Text:
                break;
        }
        auto message = bv_gateway_core::ControlMessage::deserialize(incoming.text);
        if (!message) co_return common::ok();
        auto& body = message->body;
        if (auto* disconnect = std::get_if<bv_gateway_core::SourceDisconnect>(&body)) {
            retry_delay = millis_of(disconnect->retry_after_ms);
            co_return common::Error(fmt::format("authority requested disconnect ({}), retry after {} ms",
                                                disconnect->reason.value_or("unspecified"),
                                                disconnect->retry_after_ms));
        }
        if (auto* resync = std::get_if<bv_gateway_core::SourceResyncRequest>(&body)) {
            common::log::info(kLogTarget, "resync requested ({})",
                              common::debug_text::optional(resync->reason, common::debug_text::quoted));
            auto sent = co_await send(uplink_.heartbeat(config_, *clock_));
            if (!sent) co_return sent;
            last_heartbeat_ = SteadyClock::now();
            co_return co_await send_optional(uplink_.reassert(std::nullopt, config_, engine_, *clock_));
        }
        if (auto* source_config = std::get_if<bv_gateway_core::SourceConfig>(&body)) {
            if (source_config->timeline_policy && source_config->timeline_policy->heartbeat_interval_ms) {
                const auto commanded = *source_config->timeline_policy->heartbeat_interval_ms;
                cadence_ = std::max(millis_of(commanded), kSmallestCadence);
                common::log::info(kLogTarget, "authority commanded heartbeat cadence: {} ms", commanded);
            }
            if (source_config->media_mapping) {
                co_return co_await send_optional(handle_commanded_mapping(config_, uplink_, engine_, *clock_,
                                                                          *source_config->media_mapping));
            }
        }
        co_return common::ok();
    }

    ConsumeConfig config_;
    HeldUpInput held_up_;
    const SharedInputEngine& engine_;
    const std::shared_ptr<RefClock>& clock_;
    ObsSource& source_;
    AuthoritySocket socket_;
    Uplink uplink_;
    std::chrono::milliseconds cadence_;
    SteadyClock::time_point next_tick_;
    SteadyClock::time_point last_heartbeat_;
    std::minstd_rand random_;
};

}  // namespace

asio::awaitable<Ended> run_one_connection(const ConsumeConfig& config, const SharedInputEngine& engine,
                                          const std::shared_ptr<RefClock>& clock,
                                          const session::StopFlag& stop, ObsSource& source,
                                          std::optional<std::chrono::milliseconds>& retry_delay) {
    auto socket =
        co_await AuthoritySocket::connect(config.session_config.authority_url, config.session_config.token,
                                          support::scaled_limit(session::kConnectLimit));
    if (!socket) co_return std::move(socket).error();

    ConsumeConnection connection(config, engine, clock, source, std::move(*socket));
    auto announced = co_await connection.announce();
    if (!announced) co_return ended_by(co_await connection.drop_with(std::move(announced).error()));
    co_return co_await connection.run(stop, retry_delay);
}

}  // namespace bv_gateway_runtime::consume
