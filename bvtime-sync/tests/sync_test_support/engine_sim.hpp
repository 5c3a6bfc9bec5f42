#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bvtime_sync/sync/engine.hpp"
#include "sync_test_support/sim_service.hpp"
#include "sync_test_support/virtual_clock.hpp"

namespace test_support {

// Hosts the simulated endpoints live under.
bvtime_sync::ServiceHosts sim_hosts();
// An endpoint "name" with both URLs under the simulated hosts.
bvtime_sync::Endpoint sim_endpoint(const std::string& name, std::optional<std::uint32_t> group);
// A configuration racing exactly `endpoints` (plus the unreachable fallback tier).
bvtime_sync::SyncConfig sim_config(std::vector<bvtime_sync::Endpoint> endpoints);

// A path with a true offset of +37.2 ms and a fixed 10 ms round trip: a
// clean round takes 10.02 ms (5 ms each way, 20 µs in the service).
SimPath clean_sim_path();
inline constexpr double kCleanRoundMs = 10.02;

// Differences between consecutive times.
std::vector<double> gaps(const std::vector<double>& times);
// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);

// A version-1 client-configuration envelope listing `endpoints`.
std::string envelope_text(const std::vector<bvtime_sync::Endpoint>& endpoints);

// One engine running on a virtual clock against a simulated service; every
// update is kept. The engine runs from start() until stop().
class EngineSim {
public:
    static constexpr std::int64_t kMono0 = 1'000'000'000'000;          // 1000 s after boot
    static constexpr std::int64_t kReal0 = 1'700'000'000'000'000'000;  // Nov 2023

    EngineSim(SimPath path, bvtime_sync::SyncConfig config, std::uint64_t seed = 1);
    ~EngineSim();

    // Registers both URLs of `endpoint` as one server.
    SimServer& serve(const bvtime_sync::Endpoint& endpoint);

    void start();
    [[nodiscard]] double elapsed_ms() const { return clock.elapsed_ms(); }
    void run_for(std::chrono::nanoseconds duration);
    bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit);
    // Runs until the engine monitors its connection and a monitoring round on
    // it has been answered: the connection has proved itself.
    bool run_until_monitored(std::chrono::nanoseconds limit);
    // Cancels and runs until the run has returned; the virtual ms it took.
    double stop(std::chrono::nanoseconds limit = std::chrono::seconds(10));

    VirtualClock clock;
    std::shared_ptr<SimService> sim;
    std::unique_ptr<bvtime_sync::SyncEngine> engine;
    std::vector<bvtime_sync::ClockUpdate> updates;
    bool finished = false;
    std::exception_ptr failure;
};

}  // namespace test_support
