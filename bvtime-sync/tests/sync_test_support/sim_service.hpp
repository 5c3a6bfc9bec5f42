#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bvtime_protocol/ping.hpp"
#include "bvtime_sync/sync/environment.hpp"
#include "sync_test_support/virtual_clock.hpp"

namespace test_support {

// The network path and the service's clock as the simulation sees them.
struct SimPath {
    // Service time minus the host's wall clock at the start (before any
    // scripted step), ns.
    std::int64_t true_offset_ns = 0;
    // The service's clock runs this much faster than the host's clocks.
    double drift_ppm = 0.0;
    std::chrono::nanoseconds base_delay{10'000'000};  // both directions together
    // Mean of the exponential jitter added to each direction.
    std::chrono::nanoseconds jitter_mean{0};
    // Upstream minus downstream delay, drawn from 0..asymmetry per ping, or
    // once per session (a route that stays put until the next connect).
    std::chrono::nanoseconds asymmetry{0};
    bool asymmetry_per_session = false;
    double loss = 0.0;
    double spike_probability = 0.0;
    std::chrono::nanoseconds spike{0};
};

// How connecting to one URL goes.
struct SimConnect {
    enum class Outcome { Succeed, Fail, Hang };
    Outcome outcome = Outcome::Succeed;
    std::chrono::nanoseconds delay{5'000'000};
    std::string error = "connection refused";
    // The server closes each session this long after it was opened, or
    // right after answering this many of its pings.
    std::optional<std::chrono::nanoseconds> close_after{};
    std::optional<std::uint64_t> close_after_pings{};
};

// One session as the server keeps it: the server's generation when it was
// opened, and when the server closes it.
struct SimSession {
    std::uint64_t generation = 0;
    std::optional<std::int64_t> closes_at{};  // monotonic ns
    std::optional<std::uint64_t> pings_left{};
};

// One endpoint of the simulated service. A silent server keeps its
// sessions open but answers nothing; killing sessions closes every open one.
struct SimServer {
    SimConnect wt;
    SimConnect ws;
    bool silent = false;
    // The next this many bursts go unanswered (each ping times out).
    unsigned mute_bursts = 0;
    bvtime_protocol::Region region{'s', 'i', 'm'};
    // Every n-th ping (counted per server from 1; 0: none) is answered with a
    // reply the transport cannot decode (a failed ping), or with one whose
    // service stamps are out of order (an exchange the engine must drop).
    unsigned malformed_every = 0;
    unsigned insane_every = 0;
    // Each burst throws a broken invariant instead, as a fault on the
    // engine's side of the connection would.
    bool breaks = false;
    unsigned pings = 0;
    std::int64_t session_asymmetry_ns = 0;
    std::uint64_t generation = 0;
    void kill_sessions() { ++generation; }
};

struct BurstRecord {
    double at_ms;  // elapsed virtual time
    std::string url;
    std::uint64_t count;
};

struct ConnectRecord {
    double at_ms;  // elapsed virtual time
    std::string url;
    bvtime_sync::TransportKind kind;
};

// The time-sync service, the network and the host's timer on one virtual
// clock: the engine's environment for tests. Unknown URLs fail to connect.
class SimService final : public bvtime_sync::EngineEnvironment,
                         public std::enable_shared_from_this<SimService> {
public:
    SimService(VirtualClock& clock, SimPath path, std::uint64_t seed = 1);

    SimPath& path() { return path_; }
    SimServer& server(const std::string& url) { return servers_[url]; }
    // Both URLs of one endpoint share a server.
    void alias(const std::string& url, const std::string& same_as);
    SimServer& server_of(const std::string& url);

    // What the engine should publish now: the service's clock.
    [[nodiscard]] std::int64_t true_reference_ns() const;
    [[nodiscard]] const std::vector<ConnectRecord>& connects() const { return connects_; }
    [[nodiscard]] const std::vector<BurstRecord>& bursts() const { return bursts_; }
    // The URLs of the sessions the engine shut down (awaited their close),
    // in order; a session it merely dropped is not among them.
    [[nodiscard]] const std::vector<std::string>& shut_downs() const { return shut_downs_; }
    void note_shut_down(const std::string& url) { shut_downs_.push_back(url); }
    // Connect attempts and bursts to URLs of this endpoint name.
    [[nodiscard]] std::vector<double> connect_times(const std::string& url_part) const;
    [[nodiscard]] std::vector<double> burst_times(const std::string& url_part) const;
    void set_jitter_seed(std::uint64_t seed) { jitter_seed_ = seed; }

    // EngineEnvironment
    [[nodiscard]] std::shared_ptr<const bvtime_sync::platform::TimeSource> time_source() const override;
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect_wt(
        std::string url, bool skip_cert_verify, std::chrono::milliseconds timeout) override;
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect_ws(
        std::string url, std::chrono::milliseconds timeout) override;
    std::uint64_t draw_jitter_seed() override { return jitter_seed_; }

    // One burst over a session to `url`.
    boost::asio::awaitable<bvtime_sync::PingRoundResult> ping(const std::string& url,
                                                              std::shared_ptr<SimSession> session,
                                                              std::uint64_t count,
                                                              std::chrono::milliseconds timeout);

private:
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect(std::string url,
                                                                bvtime_sync::TransportKind kind,
                                                                std::chrono::milliseconds timeout);
    [[nodiscard]] std::int64_t service_time_at(std::int64_t mono_ns) const;
    std::int64_t one_way(double share);

    VirtualClock& clock_;
    SimPath path_;
    std::mt19937_64 random_;
    std::map<std::string, SimServer> servers_;
    std::map<std::string, std::string> aliases_;
    std::vector<ConnectRecord> connects_;
    std::vector<BurstRecord> bursts_;
    std::vector<std::string> shut_downs_;
    std::int64_t start_mono_;
    std::int64_t start_real_;
    std::uint64_t jitter_seed_ = 0x5eed;
};

}  // namespace test_support
