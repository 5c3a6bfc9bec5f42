/*
 * Picks the order in which endpoints are tried and races them to a first working connection.
 * race_order sorts by group and score, without_lost_kinds trims transports that were lost before,
 * and connect_endpoints starts the attempts one after another with a stagger. Each attempt runs
 * connect_endpoint, which may itself race WebTransport against WebSocket. Scores come from the
 * EndpointStat notes, which the engine makes as connections succeed or fail.
 */
#include "bvtime_sync/sync/race.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "sync/attempt_set.hpp"

namespace bvtime_sync {
namespace {

constexpr std::string_view kTarget = "bvtime_sync::sync";
// Tags of the two attempts of one endpoint. (Kept out of the coroutines:
// GCC 12 mishandles constexpr locals in a coroutine frame.)
constexpr std::size_t kWt = 0;
constexpr std::size_t kWs = 1;

// Meant for attempts that did not succeed: it reads error() without checking. An attempt that
// ended with no outcome gets a general connection error.
TransportError error_of(const sync_detail::AttemptSet::Finished& finished) {
    if (finished.outcome) return finished.outcome->error();
    return TransportError::ConnectionFailed("connect attempt ended without a result");
}

// WebTransport first; WebSocket joins when WebTransport fails or has not
// connected within the head start.
boost::asio::awaitable<ConnectOutcome> connect_raced(std::shared_ptr<EngineEnvironment> env,
                                                     std::string wt_url, std::string ws_url,
                                                     RaceSettings settings) {
    sync_detail::AttemptSet attempts(co_await boost::asio::this_coro::executor);
    attempts.start(kWt, env->connect_wt(wt_url, settings.skip_cert_verify, settings.connect_timeout));
    auto first = co_await attempts.next(*env, settings.head_start);
    // An empty result means the head start ran out with WebTransport still trying; a result means
    // it finished. After a failure nothing else is in flight, so WebSocket is simply awaited.
    if (first) {
        if (first->outcome && first->outcome->ok()) co_return std::move(*first->outcome);
        common::log::warn(kTarget, "WebTransport failed: {}, falling back to WebSocket", error_of(*first));
        co_return co_await env->connect_ws(ws_url, settings.connect_timeout);
    }
    common::log::debug(kTarget, "WebTransport slow to connect; racing WebSocket fallback");
    attempts.start(kWs, env->connect_ws(ws_url, settings.connect_timeout));
    // No time limit is given here, as each attempt was started with its own connect_timeout.
    auto next = co_await attempts.next(*env, std::nullopt);
    if (!next) co_return TransportError::ConnectionFailed("all endpoints failed");
    if (next->outcome && next->outcome->ok()) co_return std::move(*next->outcome);
    if (next->tag == kWt)
        common::log::warn(kTarget, "WebTransport failed: {}, using WebSocket", error_of(*next));
    else
        common::log::warn(kTarget, "WebSocket failed: {}, waiting on WebTransport", error_of(*next));
    // The first finisher failed, so the outcome now rests on the one still running, and its error
    // is the one reported.
    auto last = co_await attempts.next(*env, std::nullopt);
    if (!last) co_return TransportError::ConnectionFailed("all endpoints failed");
    if (last->outcome && last->outcome->ok()) co_return std::move(*last->outcome);
    co_return error_of(*last);
}

}  // namespace

// Scores stay within -100 and 100, so a long run of good or bad events can be outweighed later. A
// failed connect costs 2 where a connect earns 1: one of each, starting from 0, ends at -1.
void EndpointStat::note_connect() {
    score = std::min(score + 1, 100);
}
void EndpointStat::note_connect_failure() {
    score = std::max(score - 2, -100);
}
void EndpointStat::note_lock() {
    score = std::min(score + 3, 100);
}
void EndpointStat::note_dead_round() {
    score = std::max(score - 1, -100);
}

// Lower group numbers come first, then higher scores, then the given order. With A in group 2
// scoring 50, B in group 1 scoring -4 and C in group 1 scoring 3, the order is C, B, A: a score
// never lifts an endpoint over a better group.
std::vector<Endpoint> race_order(const std::vector<Endpoint>& endpoints,
                                 const std::map<std::string, EndpointStat>& stats) {
    // Endpoints without a group sort as the largest group number, behind the lower-numbered ones.
    constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();
    auto score = [&](const Endpoint& endpoint) {
        const auto found = stats.find(endpoint.id);
        // An endpoint with no record counts as 0, ahead of those with a negative score.
        return found == stats.end() ? 0 : found->second.score;
    };
    std::vector<std::size_t> positions(endpoints.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = i;
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        const auto group_a = endpoints[a].group.value_or(kNoGroup),
                   group_b = endpoints[b].group.value_or(kNoGroup);
        if (group_a != group_b) return group_a < group_b;
        const auto score_a = score(endpoints[a]), score_b = score(endpoints[b]);
        if (score_a != score_b) return score_a > score_b;
        return a < b;
    });
    std::vector<Endpoint> ordered;
    ordered.reserve(positions.size());
    for (const std::size_t position : positions)
        ordered.push_back(endpoints[position]);
    return ordered;
}

// Drops the transport kind named in lost_unproven from an endpoint, but only while the other kind
// is usable. An endpoint with a single usable kind keeps it, so trimming never leaves it without a
// way to connect.
std::vector<Endpoint> without_lost_kinds(std::vector<Endpoint> endpoints,
                                         const std::map<std::string, EndpointStat>& stats,
                                         bool prefer_webtransport) {
    for (Endpoint& endpoint : endpoints) {
        const auto found = stats.find(endpoint.id);
        if (found == stats.end() || !found->second.lost_unproven) continue;
        // With WebTransport not preferred, its URL does not count as an alternative, so the
        // WebSocket URL must stay.
        const bool wt_usable = prefer_webtransport && endpoint.wt.has_value();
        if (*found->second.lost_unproven == TransportKind::WebTransport && wt_usable && endpoint.ws)
            endpoint.wt.reset();
        else if (*found->second.lost_unproven == TransportKind::WebSocket && endpoint.ws && wt_usable)
            endpoint.ws.reset();
    }
    return endpoints;
}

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

// Returns either a win or an error, and callers rely on that: without a win, the error is set. The
// win's index refers to the list as passed in.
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
        // The tag is the endpoint's position, which settle uses to find the endpoint again.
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
        // With nothing in flight there is no reason to wait out the stagger, so the next endpoint
        // starts at once.
        if (attempts.in_flight() == 0) {
            start_next();
            continue;
        }
        // With a stagger of 250 ms and three silent endpoints, they start at 0, 250 and 500 ms. If
        // the first fails at 100 ms, the second starts then. A failure while others are still
        // running begins a new stagger wait instead.
        auto finished = co_await attempts.next(*env, settings.stagger);
        if (!finished) {
            start_next();
            continue;
        }
        if (settle(*finished)) co_return outcome;
    }
    // All endpoints have been started; what remains is to wait for the first success or the last
    // failure.
    while (attempts.in_flight() > 0) {
        auto finished = co_await attempts.next(*env, std::nullopt);
        if (!finished) break;
        if (settle(*finished)) co_return outcome;
    }
    // Keeps the error of the last failed attempt and fills in a general one only if none was
    // recorded.
    if (!outcome.error) outcome.error = TransportError::ConnectionFailed("all endpoints failed");
    co_return outcome;
}

}  // namespace bvtime_sync
