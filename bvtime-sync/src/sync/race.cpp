#include "bvtime_sync/sync/race.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "sync/attempt_set.hpp"

namespace bvtime_sync {
namespace {

constexpr std::string_view kTarget = "bvtime_sync::sync";

TransportError error_of(const sync_detail::AttemptSet::Finished& finished) {
    if (finished.outcome) return finished.outcome->error();
    return TransportError::ConnectionFailed("connect attempt ended without a result");
}

// WebTransport first; WebSocket joins when WebTransport fails or has not
// connected within the head start.
boost::asio::awaitable<ConnectOutcome> connect_raced(std::shared_ptr<EngineEnvironment> env,
                                                     std::string wt_url, std::string ws_url,
                                                     RaceSettings settings) {
    constexpr std::size_t kWt = 0, kWs = 1;
    sync_detail::AttemptSet attempts(co_await boost::asio::this_coro::executor);
    attempts.start(kWt, env->connect_wt(wt_url, settings.skip_cert_verify, settings.connect_timeout));
    auto first = co_await attempts.next(*env, settings.head_start);
    if (first) {
        if (first->outcome && first->outcome->ok()) co_return std::move(*first->outcome);
        common::log::warn(kTarget, "WebTransport failed: {}, falling back to WebSocket", error_of(*first));
        co_return co_await env->connect_ws(ws_url, settings.connect_timeout);
    }
    common::log::debug(kTarget, "WebTransport slow to connect; racing WebSocket fallback");
    attempts.start(kWs, env->connect_ws(ws_url, settings.connect_timeout));
    auto next = co_await attempts.next(*env, std::nullopt);
    if (!next) co_return TransportError::ConnectionFailed("all endpoints failed");
    if (next->outcome && next->outcome->ok()) co_return std::move(*next->outcome);
    if (next->tag == kWt)
        common::log::warn(kTarget, "WebTransport failed: {}, using WebSocket", error_of(*next));
    else
        common::log::warn(kTarget, "WebSocket failed: {}, waiting on WebTransport", error_of(*next));
    auto last = co_await attempts.next(*env, std::nullopt);
    if (!last) co_return TransportError::ConnectionFailed("all endpoints failed");
    if (last->outcome && last->outcome->ok()) co_return std::move(*last->outcome);
    co_return error_of(*last);
}

}  // namespace

boost::asio::awaitable<ConnectOutcome> connect_endpoint(std::shared_ptr<EngineEnvironment> env,
                                                        Endpoint endpoint, RaceSettings settings) {
    const bool wt = settings.prefer_webtransport && endpoint.wt.has_value();
    const bool ws = endpoint.ws.has_value();
    if (wt && ws) co_return co_await connect_raced(env, *endpoint.wt, *endpoint.ws, settings);
    if (wt)
        co_return co_await env->connect_wt(*endpoint.wt, settings.skip_cert_verify, settings.connect_timeout);
    if (ws) co_return co_await env->connect_ws(*endpoint.ws, settings.connect_timeout);
    co_return TransportError::ConnectionFailed("endpoint has no usable transport");
}

boost::asio::awaitable<RaceOutcome> connect_endpoints(std::shared_ptr<EngineEnvironment> env,
                                                      std::vector<Endpoint> endpoints,
                                                      RaceSettings settings) {
    RaceOutcome outcome;
    if (endpoints.empty()) {
        outcome.error = TransportError::ConnectionFailed("no endpoints to race");
        co_return outcome;
    }
    sync_detail::AttemptSet attempts(co_await boost::asio::this_coro::executor);
    std::size_t started = 0;
    auto start_next = [&] {
        attempts.start(started, connect_endpoint(env, endpoints[started], settings));
        ++started;
    };
    // True when the attempt won; otherwise it is logged and kept as the last error.
    auto settle = [&](sync_detail::AttemptSet::Finished& finished) {
        const Endpoint& endpoint = endpoints[finished.tag];
        if (finished.outcome && finished.outcome->ok()) {
            common::log::debug(kTarget, "connect race: endpoint[{}] '{}' won via {}", finished.tag,
                               endpoint.id, finished.outcome->value().kind());
            outcome.win.emplace(RaceWin{finished.tag, std::move(*finished.outcome).value()});
            outcome.error.reset();
            return true;
        }
        TransportError error = error_of(finished);
        common::log::debug(kTarget, "connect race: endpoint[{}] '{}' failed: {}", finished.tag, endpoint.id,
                           error);
        outcome.error = std::move(error);
        return false;
    };

    start_next();
    while (started < endpoints.size()) {
        if (attempts.in_flight() == 0) {
            start_next();
            continue;
        }
        auto finished = co_await attempts.next(*env, settings.stagger);
        if (!finished) {
            start_next();
            continue;
        }
        if (settle(*finished)) co_return outcome;
    }
    while (attempts.in_flight() > 0) {
        auto finished = co_await attempts.next(*env, std::nullopt);
        if (!finished) break;
        if (settle(*finished)) co_return outcome;
    }
    if (!outcome.error) outcome.error = TransportError::ConnectionFailed("all endpoints failed");
    co_return outcome;
}

}  // namespace bvtime_sync
