#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bvtime_sync/endpoints.hpp"
#include "bvtime_sync/sync/environment.hpp"
#include "bvtime_sync/transport/kind.hpp"

namespace bvtime_sync {

// The WebTransport head start of every endpoint with both URLs; fixed.
inline constexpr std::chrono::milliseconds kWebTransportHeadStart{500};

// Standing of one endpoint in the connect race: its score, -100..100, and
// the transport kind whose last connection to it was lost before it proved
// itself in a monitoring round, which its next race in the main loop leaves
// out.
struct EndpointStat {
    std::int32_t score = 0;
    std::optional<TransportKind> lost_unproven{};

    void note_connect();
    void note_connect_failure();
    void note_lock();
    void note_dead_round();
};

// The endpoints in race order: group ascending (an absent group after every
// present one), then score descending (0 without statistics), then the
// configured position. Weights play no part.
std::vector<Endpoint> race_order(const std::vector<Endpoint>& endpoints,
                                 const std::map<std::string, EndpointStat>& stats);

// Copies of `endpoints` without the URL of the kind each one's statistics
// say was lost unproven, where the endpoint still has a usable URL of the
// other kind (WebTransport counts only when preferred).
std::vector<Endpoint> without_lost_kinds(std::vector<Endpoint> endpoints,
                                         const std::map<std::string, EndpointStat>& stats,
                                         bool prefer_webtransport);

// A won race: the winner's position in the raced list and its connection.
struct RaceWin {
    std::size_t index = 0;
    EngineTransport transport;
};

struct RaceSettings {
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds head_start = kWebTransportHeadStart;
    std::chrono::milliseconds stagger{400};
    bool prefer_webtransport = true;
    bool skip_cert_verify = false;
};

// Exactly one of the two is set.
struct RaceOutcome {
    std::optional<RaceWin> win;
    std::optional<TransportError> error;
};

// Races the endpoints (already in race order): endpoint k starts k staggers
// after the first unless an earlier one fails with nothing else in flight;
// the first connection wins and every other attempt is cancelled. Fails with
// the most recent attempt error. Dropping the race cancels every attempt.
// Runs its attempts on the caller's executor, which must not run two
// handlers at once (a strand or a one-thread context).
boost::asio::awaitable<RaceOutcome> connect_endpoints(std::shared_ptr<EngineEnvironment> env,
                                                      std::vector<Endpoint> endpoints, RaceSettings settings);

// One endpoint: WebTransport first with the head start, then WebSocket.
boost::asio::awaitable<ConnectOutcome> connect_endpoint(std::shared_ptr<EngineEnvironment> env,
                                                        Endpoint endpoint, RaceSettings settings);

}  // namespace bvtime_sync
