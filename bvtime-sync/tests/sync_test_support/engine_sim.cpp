/*
 * Drives one sync engine through virtual time, so tests can cover minutes of engine behaviour
 * under a simulated network. The free functions build the hosts, endpoints, configuration and path
 * that a test feeds in. A test registers its servers, calls start(), then advances the clock with
 * the run functions, while updates collect in a vector. The completion handler of the engine's
 * coroutine records the end and any exception, which the run functions and stop() rethrow in the
 * test.
 */
#include "sync_test_support/engine_sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

namespace test_support {

using namespace std::chrono_literals;

bvtime_sync::ServiceHosts sim_hosts() {
    return bvtime_sync::ServiceHosts{
        .apex = "sim.test", .further = "other.test", .fallback = "fallback.test"};
}

bvtime_sync::Endpoint sim_endpoint(const std::string& name, std::optional<std::uint32_t> group) {
    return bvtime_sync::Endpoint{.id = name,
                                 .wt = "https://" + name + ".sim.test/wt",
                                 .ws = "wss://" + name + ".sim.test/ws",
                                 .group = group,
                                 .weight = 100};
}

bvtime_sync::SyncConfig sim_config(std::vector<bvtime_sync::Endpoint> endpoints) {
    bvtime_sync::SyncConfig config;
    config.hosts = sim_hosts();
    config.endpoints = std::move(endpoints);
    return config;
}

SimPath clean_sim_path() {
    SimPath path;
    path.true_offset_ns = 37'200'000;
    path.base_delay = 10ms;
    return path;
}

// Yields one element fewer than it is given: {10, 15, 30} gives {5, 15}. Empty or single-element
// input gives an empty result.
std::vector<double> gaps(const std::vector<double>& times) {
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i)
        out.push_back(times[i] - times[i - 1]);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Resumes one character after each hit, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string envelope_text(const std::vector<bvtime_sync::Endpoint>& endpoints) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& endpoint : endpoints) {
        nlohmann::json item = {{"id", endpoint.id}, {"weight", endpoint.weight}};
        // Absent optional fields are left out of the JSON rather than written as null.
        if (endpoint.wt) item["wt"] = *endpoint.wt;
        if (endpoint.ws) item["ws"] = *endpoint.ws;
        if (endpoint.group) item["group"] = *endpoint.group;
        list.push_back(item);
    }
    return nlohmann::json{{"v", 1}, {"ttl_s", 600}, {"sync", {{"endpoints", list}}}}.dump();
}

EngineSim::EngineSim(SimPath path, bvtime_sync::SyncConfig config, std::uint64_t seed)
    : clock(kMono0, kReal0), sim(std::make_shared<SimService>(clock, path, seed)) {
    engine = std::make_unique<bvtime_sync::SyncEngine>(std::move(config), sim);
}

// Gives a run that is still going up to 60 virtual seconds to return, because its callbacks write
// to this object's members. A recorded failure is not rethrown, as throwing from a destructor
// would terminate the program.
EngineSim::~EngineSim() {
    if (engine && !finished) {
        engine->cancel_handle().cancel();
        clock.run_until([this] { return finished; }, 60s);
    }
}

// The endpoint must carry both URLs, since both are dereferenced unchecked.
SimServer& EngineSim::serve(const bvtime_sync::Endpoint& endpoint) {
    SimServer& server = sim->server(*endpoint.wt);
    sim->alias(*endpoint.ws, *endpoint.wt);
    return server;
}

void EngineSim::start() {
    boost::asio::co_spawn(clock.io(),
                          engine->run([this](bvtime_sync::ClockUpdate u) { updates.push_back(u); }),
                          [this](std::exception_ptr e) {
                              // The pointer is null after a normal return, so finished alone marks
                              // the end and failure tells how it came.
                              failure = e;
                              finished = true;
                          });
}

// Returns early when the engine's run ends before the duration is over.
void EngineSim::run_for(std::chrono::nanoseconds duration) {
    clock.run_until([this] { return finished; }, duration);
    if (failure) std::rethrow_exception(failure);
}

bool EngineSim::run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    const bool held = clock.run_until([&] { return finished || done(); }, limit);
    if (failure) std::rethrow_exception(failure);
    // The wait also ends when the engine finishes, so done() is asked again to tell the two cases
    // apart.
    return held && done();
}

// Works in three stages: monitoring begins, a new burst appears, then a new update follows it.
// Each stage gets the full limit, so a limit of 10 s allows up to 30 s in all.
bool EngineSim::run_until_monitored(std::chrono::nanoseconds limit) {
    if (!run_until([this] { return engine->phase() == bvtime_sync::EnginePhase::Monitoring; }, limit)) return false;
    const std::size_t bursts = sim->bursts().size();
    if (!run_until([&] { return sim->bursts().size() > bursts; }, limit)) return false;
    const std::size_t reported = updates.size();
    return run_until([&] { return updates.size() > reported; }, limit);
}

// If the limit runs out first, the elapsed time is still returned and finished stays false.
double EngineSim::stop(std::chrono::nanoseconds limit) {
    const double at = clock.elapsed_ms();
    engine->cancel_handle().cancel();
    clock.run_until([this] { return finished; }, limit);
    if (failure) std::rethrow_exception(failure);
    return clock.elapsed_ms() - at;
}

}  // namespace test_support
