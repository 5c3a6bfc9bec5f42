/*
 * Tests a clock that serves reference time in milliseconds, from what it reports on start, through
 * locking, outages and stopping. Three setups feed the same start call with a "world" made of a
 * task spawner, an environment and host names. StartOnly drops the tasks, VirtualRig runs them on
 * virtual time against a simulated service, and the loopback tests use a real server and executor.
 * Most checks read the published state and the captured log, so a log capture has to exist before
 * the step whose lines it should see.
 */
#include "bv_gateway_runtime/clock/bvtime_clock.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/config_plane/config_plane.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "clock/bvtime/freq_seed.hpp"
#include "sync_test_support/engine_sim.hpp"
#include "common_test_support/eventually.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "sync_test_support/virtual_clock.hpp"
#include "sync_test_support/wt_test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bv_gateway_core::ClockLockState;
using bv_gateway_core::SourceClock;
using bv_gateway_runtime::BvtimeClock;
using bv_gateway_runtime::BvtimeClockConfig;
using json = nlohmann::json;
using test_support::LogCapture;
using test_support::LogLine;
using test_support::TempDir;

// This is 37.2 ms in nanoseconds. The loopback server runs ahead by this much, and the loopback
// test expects the same gap between reference time and wall time.
constexpr std::int64_t kServiceOffsetNs = 37'200'000;

// Copies the stream buffer whole, in binary mode so that no line ending is changed. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Matches the whole message text, not a part of it. Values such as the endpoint list are logged as
// fields beside the text, so callers select by a fixed text and then read the fields.
std::vector<LogLine> lines_with_text(const LogCapture& capture, const std::string& text) {
    std::vector<LogLine> out;
    for (auto& line : capture.lines()) {
        if (line.text == text) out.push_back(line);
    }
    return out;
}

using test_support::eventually;

// What start does before any task runs: the spawned tasks are counted and
// dropped unrun.
struct StartOnly {
    // The spawner takes each task by value and lets it go out of scope, so the coroutine is
    // destroyed without running. What a test sees afterwards is the work of the start call alone.
    // The spawner captures `this`, so the rig has to outlive its use by the clock.
    std::shared_ptr<BvtimeClock> start(BvtimeClockConfig config) {
        BvtimeClock::World world{[this](asio::awaitable<void>) { ++spawned; },
                                 std::make_shared<test_support::SimService>(clock, test_support::SimPath{}),
                                 test_support::sim_hosts()};
        return BvtimeClock::start(std::move(config), std::move(world));
    }
    // The simulated wall clock begins at kReal0, which is why the seeds in the table below are
    // dated relative to that value and not to the machine's time.
    test_support::VirtualClock clock{test_support::EngineSim::kMono0, test_support::EngineSim::kReal0};
    int spawned = 0;
};

// Each row sets up the two files a clock may find on disk and names the log fields that must
// follow. The same operator URL is configured in every row: it shows up as "primary" when the
// compiled list is used, and as "operator" in front of the endpoints when a cached envelope is
// used.
TEST(BvtimeClockStart, ReportsWhereItsEndpointsCameFromAndHowItWasSeeded) {
    const std::string wt = "https://op.sim.test/wt";
    const json cached_envelope = {
        {"v", 1},
        {"sync", {{"endpoints", {{{"id", "edge"}, {"wt", "https://edge.sim.test/wt"}, {"group", 0}}}}}}};
    // Version 2 makes this envelope unusable, so its row must give the same result as having no
    // cache at all.
    const json refused_envelope = {{"v", 2}, {"sync", {{"endpoints", {{{"id", "edge"}}}}}}};
    const auto now_ms = bv_gateway_runtime::clock::bvtime::unix_ms(test_support::EngineSim::kReal0);
    const struct {
        const char* name;
        std::optional<json> cache;
        std::optional<std::string> seed;
        const char* source;
        const char* endpoints;
        // Holds the values as logged text. The two-day-old seed was saved with quality 1.0 and
        // must be reported as 2.0, so its uncertainty grows with age while the frequency of -8.5
        // stays. A seed of 1500 ppm must not be reported as used.
        std::optional<std::pair<std::string, std::string>> seeded;  // freq_ppm, quality_ppm
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, "compiled", "primary > fly > anycast", std::nullopt},
        {"a cached envelope", cached_envelope, std::nullopt, "cache", "operator > edge > fly > anycast",
         std::nullopt},
        {"a refused cached envelope", refused_envelope, std::nullopt, "compiled", "primary > fly > anycast",
         std::nullopt},
        {"a two-day-old seed", std::nullopt,
         fmt::format(R"({{"freq_ppm":-8.5,"quality_ppm":1.0,"saved_at_unix_ms":{}}})",
                     now_ms - 2 * 86'400'000),
         "compiled", "primary > fly > anycast", std::pair<std::string, std::string>{"-8.5", "2.0"}},
        {"an absurd seed", std::nullopt,
         fmt::format(R"({{"freq_ppm":1500.0,"quality_ppm":1.0,"saved_at_unix_ms":{}}})", now_ms), "compiled",
         "primary > fly > anycast", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        BvtimeClockConfig config;
        config.wt_url = wt;
        config.config_cache_path = dir / "bridge.client-config.json";
        config.freq_seed_path = dir / "bridge.freq-seed.json";
        // The cache goes through ConfigPlane's own writer because the stored file is not the bare
        // envelope: the refresh tests find the envelope under a key of its own.
        if (c.cache)
            bv_gateway_runtime::ConfigPlane{std::nullopt, config.config_cache_path}.write_cache(
                c.cache->dump());
        // The temporary stream is closed at the end of this statement, so the seed is on disk
        // before the clock starts and reads it.
        if (c.seed) std::ofstream(*config.freq_seed_path) << *c.seed;

        // Both reports are logged inside the start call, so the capture has to be in place first.
        LogCapture capture;
        StartOnly rig;
        const auto clock = rig.start(config);
        EXPECT_EQ(rig.spawned, 1) << c.name << ": no refresh task without a service URL";

        const auto endpoints = lines_with_text(capture, "bvtime endpoints");
        ASSERT_EQ(endpoints.size(), 1U) << c.name << "\n" << capture.all_text();
        EXPECT_EQ(endpoints[0].level, spdlog::level::info);
        EXPECT_EQ(endpoints[0].target, "bv_gateway_runtime::clock::bvtime");
        EXPECT_EQ(endpoints[0].field("source"), c.source) << c.name;
        EXPECT_EQ(endpoints[0].field("endpoints"), c.endpoints) << c.name;

        const auto seeded =
            lines_with_text(capture, "frequency seeded from " + config.freq_seed_path->string());
        // Checks the absence as well: a row without an expected seed must log no such line, so a
        // rejected seed cannot pass as a used one.
        ASSERT_EQ(seeded.size(), c.seeded ? 1U : 0U) << c.name << "\n" << capture.all_text();
        if (c.seeded) {
            EXPECT_EQ(seeded[0].field("freq_ppm"), c.seeded->first) << c.name;
            EXPECT_EQ(seeded[0].field("quality_ppm"), c.seeded->second) << c.name;
        }

        // Nothing has run: no reference time, the quality of a clock that
        // never synchronised, and no seed in use yet.
        EXPECT_EQ(clock->now_ref_ms(), std::nullopt) << c.name;
        EXPECT_EQ(clock->source_clock(), SourceClock{}) << c.name;
        EXPECT_FALSE(clock->freq_from_seed()) << c.name;
    }
}

TEST(BvtimeClockStart, AServiceUrlAddsTheRefreshTask) {
    StartOnly rig;
    BvtimeClockConfig config;
    // StartOnly drops both tasks unrun, so nothing has to listen on this address. Only the
    // presence of the URL matters here.
    config.config_plane_url = "http://127.0.0.1:9/v1/client-config";
    (void)rig.start(config);
    EXPECT_EQ(rig.spawned, 2);
}

// A clock on a virtual clock against the simulated service, its tasks on
// the virtual clock's executor.
class VirtualRig {
public:
    // The WebSocket address is made an alias of the WebTransport one, so the single `server`
    // pointer controls what the clock meets on either transport.
    explicit VirtualRig(test_support::SimPath path = test_support::clean_sim_path())
        : sim(std::make_shared<test_support::SimService>(clock, path)) {
        server = &sim->server(*endpoint.wt);
        sim->alias(*endpoint.ws, *endpoint.wt);
    }
    // The tasks and their completion handlers point back into this rig, so they must end before
    // its members go. Stopping only asks for that, and running the virtual clock lets them finish.
    // It calls the clock directly because the rig's own run_until can rethrow a task's exception,
    // which must not leave a destructor. `bvtime` is null if a test never started it.
    ~VirtualRig() {
        if (bvtime) bvtime->stop();
        clock.run_until([this] { return ended == spawned; }, 60s);
    }

    // Overwrites both URLs in the given config, so a test only sets what it cares about. Without a
    // config plane URL the engine is the sole task.
    void start(BvtimeClockConfig config) {
        config.wt_url = endpoint.wt;
        config.ws_url = endpoint.ws;
        BvtimeClock::World world{[this](asio::awaitable<void> task) {
                                     // Counted before the task is handed over, so `ended` can
                                     // never run ahead of `spawned` and their equality means that
                                     // nothing is still running.
                                     ++spawned;
                                     asio::co_spawn(clock.io(), std::move(task),
                                                    [this](std::exception_ptr e) {
                                                        // A task that throws counts as ended too, so the
                                                        // destructor does not wait for it. The exception is
                                                        // kept for run_until to raise in the test body.
                                                        ++ended;
                                                        if (e) failure = e;
                                                    });
                                 },
                                 sim, test_support::sim_hosts()};
        bvtime = BvtimeClock::start(std::move(config), std::move(world));
    }
    // Returns false when the virtual time limit passes first. A task's exception is raised here
    // after the run, so a crashed engine shows as its own error and not as a condition that was
    // never met.
    bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
        const bool held = clock.run_until(done, limit);
        if (failure) std::rethrow_exception(failure);
        return held;
    }
    // The condition never holds, so the whole duration is spent. A task's exception still comes
    // out.
    void run_for(std::chrono::nanoseconds duration) { (void)run_until([] { return false; }, duration); }
    ClockLockState state() const { return bvtime->source_clock().lock_state; }

    // Has to stay ahead of `sim`: members are built in declaration order, and the simulated
    // service is constructed from this clock. In destruction the order is reversed, so the clock
    // goes after the service and after `bvtime`.
    test_support::VirtualClock clock{test_support::EngineSim::kMono0, test_support::EngineSim::kReal0};
    std::shared_ptr<test_support::SimService> sim;
    bvtime_sync::Endpoint endpoint = test_support::sim_endpoint("main", 0);
    test_support::SimServer* server = nullptr;
    std::shared_ptr<BvtimeClock> bvtime;
    int spawned = 0;
    int ended = 0;
    std::exception_ptr failure;
};

TEST(BvtimeClockVirtual, QualityGoesFromAcquiringToLockedToDegradedAndBack) {
    VirtualRig rig;
    LogCapture capture(spdlog::level::info);
    rig.start({});
    EXPECT_EQ(rig.state(), ClockLockState::Acquiring);
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Locked; }, 60s))
        << capture.all_text();
    const SourceClock locked = rig.bvtime->source_clock();
    EXPECT_GT(locked.offset_uncertainty_ms, 4.0);  // half of a 10 ms round trip, give or take
    EXPECT_LT(locked.offset_uncertainty_ms, 6.0);
    ASSERT_TRUE(rig.bvtime->now_ref_ms());
    // The simulation knows the true time in nanoseconds and the clock answers in milliseconds,
    // hence the division by 1e6. The error may be up to 1 ms.
    EXPECT_NEAR(*rig.bvtime->now_ref_ms(), static_cast<double>(rig.sim->true_reference_ns()) / 1e6, 1.0);

    // The server dies and comes back answering nothing: degraded from the
    // loss on, through the re-race's calibration that ends without a sample.
    rig.server->kill_sessions();
    rig.server->silent = true;
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Degraded; }, 30min))
        << capture.all_text();
    // Waiting for this message shows that a calibration has been tried and failed, so the checks
    // below cover the state after it and not just the first moment of the loss.
    ASSERT_TRUE(rig.run_until(
        [&] { return test_support::count_of(capture.all_text(), "Calibration produced zero samples") == 1; },
        30min));
    const SourceClock degraded = rig.bvtime->source_clock();
    EXPECT_EQ(degraded.lock_state, ClockLockState::Degraded);
    // Infinity means that no bound can be given for the offset. The age in the next check keeps
    // counting from the last sync, here more than 100 s ago.
    EXPECT_EQ(degraded.offset_uncertainty_ms, std::numeric_limits<double>::infinity());
    EXPECT_GT(degraded.last_sync_age_ms, 100'000U);
    ASSERT_TRUE(rig.bvtime->now_ref_ms()) << "once answered, always answered";

    rig.server->silent = false;
    // Replies are back, but the current session belongs to the silent phase. Dropping it makes the
    // engine connect again and calibrate against a server that answers.
    rig.server->kill_sessions();
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Locked; }, 30min))
        << capture.all_text();
    EXPECT_LT(rig.bvtime->source_clock().last_sync_age_ms, 10'000U);

    const auto rounds = lines_with_text(capture, "bvtime round");
    ASSERT_FALSE(rounds.empty());
    EXPECT_EQ(rounds.back().target, "bv_gateway_runtime::clock::bvtime");
    // Fields are logged as text and need parsing. A round trip of 10.02 ms has a half of 5.01 ms,
    // which fits the window of 4 to 6 ms checked for the uncertainty at the first lock.
    EXPECT_NEAR(std::stod(rounds.back().field("offset_ms")), 37.2, 0.5);
    EXPECT_NEAR(std::stod(rounds.back().field("rtt_ms")), 10.02, 0.5);
}

// From the loss of the transport until a new calibration locks, the clock
// says it has no lock, logs no round, and holds the reference time on its
// last anchor.
TEST(BvtimeClockVirtual, IsDegradedFromTheLossOfItsTransportUntilANewCalibrationLocks) {
    VirtualRig rig;
    LogCapture capture(spdlog::level::info);
    rig.start({});
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Locked; }, 60s));
    // Counts afresh from the capture at each call, so the lambda can be used both for a snapshot
    // and as a condition to wait on.
    auto round_lines = [&] { return lines_with_text(capture, "bvtime round").size(); };
    auto count = [&](const std::string& text) { return test_support::count_of(capture.all_text(), text); };
    // Run after each phase of the outage, with the phase name added to any failure through
    // SCOPED_TRACE. The ASSERT inside ends only this lambda, not the test, so later phases are
    // still checked.
    auto expect_holding = [&](const char* step) {
        SCOPED_TRACE(step);
        const SourceClock clock = rig.bvtime->source_clock();
        EXPECT_EQ(clock.lock_state, ClockLockState::Degraded);
        EXPECT_EQ(clock.offset_uncertainty_ms, std::numeric_limits<double>::infinity());
        ASSERT_TRUE(rig.bvtime->now_ref_ms());
        EXPECT_NEAR(*rig.bvtime->now_ref_ms(), static_cast<double>(rig.sim->true_reference_ns()) / 1e6, 0.5);
    };

    // The server goes away and refuses every connect.
    const test_support::SimConnect refused{test_support::SimConnect::Outcome::Fail, 5ms, "refused"};
    // Both transports are refused, since a fallback to the other one would end the outage. This is
    // set before the sessions are killed, so no reconnect can slip through.
    rig.server->wt = rig.server->ws = refused;
    rig.server->kill_sessions();
    // No virtual time passes between the kill and this line, so the count covers exactly the
    // rounds logged before the loss.
    const std::size_t rounds_before = round_lines();
    const std::size_t connects_before = rig.sim->connects().size();
    // A connect beyond the earlier count is the sign that the engine has noticed the loss and
    // begun to race its endpoints again.
    ASSERT_TRUE(rig.run_until([&] { return rig.sim->connects().size() > connects_before; }, 60s));
    expect_holding("first re-race");
    ASSERT_TRUE(rig.run_until([&] { return count("All endpoints failed to connect") >= 3; }, 10min));
    expect_holding("failed races");

    // It comes back answering no ping: a calibration without a sample.
    rig.server->wt = rig.server->ws = test_support::SimConnect{};
    // Set before time moves on, so that the connection which now succeeds never gets an answer.
    rig.server->silent = true;
    const std::size_t bursts_before = rig.sim->bursts().size();
    // More than two new bursts mean that the calibration is under way but not yet given up, which
    // is the state the next check is about.
    ASSERT_TRUE(rig.run_until([&] { return rig.sim->bursts().size() > bursts_before + 2; }, 10min));
    expect_holding("calibrating without replies");
    ASSERT_TRUE(rig.run_until([&] { return count("Calibration produced zero samples") >= 1; }, 30min));
    expect_holding("calibration without a sample");
    EXPECT_EQ(round_lines(), rounds_before) << "no round ran while the service was away";

    rig.server->silent = false;
    rig.server->kill_sessions();
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Locked; }, 30min))
        << capture.all_text();
    EXPECT_NEAR(*rig.bvtime->now_ref_ms(), static_cast<double>(rig.sim->true_reference_ns()) / 1e6, 0.5);
    // The lock comes from the calibration itself, and round lines only start again with the
    // monitoring that follows it.
    ASSERT_TRUE(rig.run_until([&] { return round_lines() > rounds_before; }, 60s));
}

// The lock after an outage is a sync: the age counts from it, not from the
// last round before the outage.
TEST(BvtimeClockVirtual, TheLastSyncAgeStartsAgainWithTheLockAfterAnOutage) {
    VirtualRig rig;
    LogCapture capture(spdlog::level::info);
    rig.start({});
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Locked; }, 60s));
    rig.run_for(60s);  // monitoring rounds have raised the sample count well past a calibration's

    const test_support::SimConnect refused{test_support::SimConnect::Outcome::Fail, 5ms, "refused"};
    rig.server->wt = rig.server->ws = refused;
    rig.server->kill_sessions();
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Degraded; }, 10s));
    // Makes the two possible readings easy to tell apart: an age counted from the last round
    // before the outage would be over 20,000 ms here, while the check at the end allows less than
    // 100 ms.
    rig.run_for(20s);
    rig.server->wt = rig.server->ws = test_support::SimConnect{};
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Locked; }, 60s))
        << capture.all_text();
    EXPECT_LT(rig.bvtime->source_clock().last_sync_age_ms, 100U);
}

// Two clocks share one seed file. The first has to measure the frequency and save it, and the
// second has to use it before it has measured anything.
TEST(BvtimeClockVirtual, SavesTheSeedOnceDisciplinedAndASecondClockStartsFromIt) {
    TempDir dir;
    const auto seed_path = dir / "bridge.freq-seed.json";
    test_support::SimPath drifting = test_support::clean_sim_path();
    drifting.drift_ppm = 12.0;
    drifting.jitter_mean = 200us;  // a fit over a noiseless path has a standard error of 0, never loaded
    {
        // This rig lives in its own block, so its destructor has ended the engine before the
        // second rig reads the file.
        VirtualRig rig(drifting);
        BvtimeClockConfig config;
        config.freq_seed_path = seed_path;
        rig.start(config);
        ASSERT_TRUE(rig.run_until([&] { return std::filesystem::exists(seed_path); }, 30min));
        // Later, better estimates replace the first one.
        (void)rig.run_until([] { return false; }, 10min);
        EXPECT_LT(rig.bvtime->source_clock().freq_uncertainty_ppm, 5.0)
            << "disciplined by the measured frequency";
        EXPECT_FALSE(std::filesystem::exists(dir / "bridge.freq-seed.json.tmp"));
        const auto seed = bv_gateway_runtime::clock::bvtime::parse_freq_seed(read_file(seed_path));
        ASSERT_TRUE(seed) << read_file(seed_path);
        // The path drifts by 12 ppm, so a saved frequency between 11 and 13 shows that the seed
        // holds the measured drift.
        EXPECT_NEAR(seed->freq_ppm, 12.0, 1.0);
        EXPECT_LE(seed->quality_ppm, 5.0);
        // The first clock found no seed when it started, so the frequency it uses is its own, even
        // though it has since written one.
        EXPECT_FALSE(rig.bvtime->freq_from_seed());
    }

    // A new rig begins again at the initial virtual time with an unsynchronised clock. Only the
    // seed file carries over.
    VirtualRig rig(drifting);
    LogCapture capture(spdlog::level::info);
    BvtimeClockConfig config;
    config.freq_seed_path = seed_path;
    rig.start(config);
    EXPECT_EQ(lines_with_text(capture, "frequency seeded from " + seed_path.string()).size(), 1U)
        << capture.all_text();
    EXPECT_EQ(rig.bvtime->now_ref_ms(), std::nullopt);
    // Seeded, the published clock is disciplined from the first calibration
    // round on, before the engine has reported anything.
    ASSERT_TRUE(rig.run_until([&] { return rig.bvtime->now_ref_ms().has_value(); }, 60s));
    // A reference time is already given while the clock is still acquiring, so having a value does
    // not mean having a lock.
    EXPECT_EQ(rig.state(), ClockLockState::Acquiring);
    EXPECT_LT(rig.bvtime->source_clock().freq_uncertainty_ppm, 5.0);
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Locked; }, 60s));
    // Loading the seed is not enough for this to be true: it stays false until the engine has run,
    // as the start tests check.
    EXPECT_TRUE(rig.bvtime->freq_from_seed());
}

TEST(BvtimeClockVirtual, StopEndsTheEngineAndTheClockKeepsAnswering) {
    VirtualRig rig;
    rig.start({});
    LogCapture capture(spdlog::level::info);
    ASSERT_TRUE(rig.run_until([&] { return rig.state() == ClockLockState::Locked; }, 60s));
    rig.bvtime->stop();
    // The second call checks that stopping twice does no harm, which matters because the rig's
    // destructor calls stop once more.
    rig.bvtime->stop();
    // Taken before the engine gets to run again, so a round logged on its way out would show up as
    // a difference.
    const std::size_t round_lines = lines_with_text(capture, "bvtime round").size();
    ASSERT_TRUE(rig.run_until([&] { return rig.ended == rig.spawned; }, 10s));
    EXPECT_EQ(lines_with_text(capture, "bvtime round").size(), round_lines) << "the end of the run is no round";
    const auto before = rig.bvtime->now_ref_ms();
    ASSERT_TRUE(before);
    // run_until_elapsed takes a point counted from the start of the virtual clock, not a duration,
    // so the 2 s are added to the time already elapsed.
    rig.clock.run_until_elapsed(rig.clock.elapsed_ns() * 1ns + 2s);
    ASSERT_TRUE(rig.bvtime->now_ref_ms());
    EXPECT_NEAR(*rig.bvtime->now_ref_ms() - *before, 2000.0, 1.0);
    // Unlike the loss of a transport, a stop does not degrade the clock: the last published state
    // stays.
    EXPECT_EQ(rig.state(), ClockLockState::Locked);
}

// Against the loopback WebTransport server on the runtime's executor, with
// the client-configuration service answering 503.
TEST(BvtimeClockLoopback, TracksTheServersClockThroughADeathAndStopEndsBothTasks) {
    const auto& certs = test_support::test_certificates();
    test_support::WtServerKnobs knobs;
    knobs.clock_offset_ns = kServiceOffsetNs;
    test_support::WtTestServer server(certs.self_cert, certs.self_key, knobs);
    // The 503 keeps the refresh task in its retry loop, so the clock has to lock and recover
    // without any fetched configuration.
    test_support::HttpPeer service(json{{"GET /v1/client-config", json::array({json{{"status", 503}}})}});
    LogCapture capture(spdlog::level::info);
    bv_gateway_runtime::Executor executor;
    // Shared because it is declared after the executor and so destroyed before it. Each task holds
    // its own reference, and the counter is atomic because the executor's tasks change it while
    // the test thread reads it.
    auto ended = std::make_shared<std::atomic<int>>(0);
    int spawned = 0;
    BvtimeClock::World world{
        [&](asio::awaitable<void> task) {
            ++spawned;
            // The lambda captures nothing and takes the task and counter as parameters. Parameters
            // are kept in the coroutine frame, while captures would die with the lambda object as
            // soon as the spawner returns.
            auto counted = [](asio::awaitable<void> t,
                              std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
                co_await std::move(t);
                // Reached only when the task returns normally, so a final count of 2 also shows
                // that neither task ended with an exception.
                ++*count;
            };
            executor.spawn(counted(std::move(task), ended));
        },
        bvtime_sync::system_environment(),
        {.apex = "127.0.0.1", .further = "", .fallback = "localhost"}};
    BvtimeClockConfig config;
    config.wt_url = server.url();
    // The server presents a certificate made for the tests, which ordinary verification would not
    // accept.
    config.skip_cert_verify = true;
    config.config_plane_url = service.origin() + "/v1/client-config";
    const auto clock = BvtimeClock::start(config, std::move(world));
    EXPECT_EQ(spawned, 2);
    EXPECT_EQ(clock->now_ref_ms(), std::nullopt);

    ASSERT_TRUE(eventually([&] { return clock->source_clock().lock_state == ClockLockState::Locked; }, 30s))
        << capture.all_text();
    ASSERT_TRUE(clock->now_ref_ms());
    // Wall time is read shortly before the reference time, and the moment between the two reads
    // adds to the difference. That is one reason for the wide tolerance of 5 ms around 37.2.
    const double wall_ms =
        static_cast<double>(bvtime_sync::platform::system_time_source()->realtime_ns()) / 1e6;
    EXPECT_NEAR(*clock->now_ref_ms() - wall_ms, 37.2, 5.0);
    ASSERT_TRUE(service.wait_for_requests(1, 10s));
    ASSERT_TRUE(eventually([&] { return !lines_with_text(capture, "bvtime round").empty(); }, 10s));

    // The server drops the session and then answers only nonsense: the
    // re-race's calibration gathers no sample. Then it recovers.
    test_support::WtServerKnobs dying = server.knobs();
    dying.death = test_support::WtServerKnobs::Death::CloseConnection;
    // The limit is on the server's running ping count, not on pings of a session. With 40 pings
    // received so far, the connection closes at ping 41, which is the next one.
    dying.die_at_ping = server.pings_received() + 1;
    dying.t3_before_t2 = true;
    server.set_knobs(dying);
    ASSERT_TRUE(eventually([&] { return clock->source_clock().lock_state == ClockLockState::Degraded; }, 60s))
        << capture.all_text();
    EXPECT_EQ(clock->source_clock().offset_uncertainty_ms, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(clock->now_ref_ms());
    // The first set of knobs has no planned death and the normal replies, so the engine's next
    // calibration can gather samples.
    server.set_knobs(knobs);
    ASSERT_TRUE(eventually([&] { return clock->source_clock().lock_state == ClockLockState::Locked; }, 60s))
        << capture.all_text();

    // stopped() returns once the engine has ended, its connection closed.
    clock->stop();
    executor.block_on(clock->stopped(bv_gateway_runtime::kClockStopLimit));
    EXPECT_NE(capture.all_text().find("engine cancelled; exiting run loop"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return server.connections_ended() == 1; }, 5s));
    // Waiting on stopped() covers the engine only. The refresh task may be in the middle of a
    // retry wait and ends a little later, so it gets its own time limit.
    ASSERT_TRUE(eventually([&] { return ended->load() == 2; }, 15s)) << capture.all_text();
    const auto after_stop = clock->now_ref_ms();
    ASSERT_TRUE(after_stop);
    std::this_thread::sleep_for(50ms);
    // The sleep is at least 50 ms of real time. Asking for more than 40 leaves room for small
    // corrections while still proving that the clock moves on after the stop.
    EXPECT_GT(*clock->now_ref_ms(), *after_stop + 40.0);
    EXPECT_NE(capture.all_text().find("engine cancelled; exiting run loop"), std::string::npos);
}

// The overload without a world takes its executor from the runtime, and the test thread is not
// running on one. The call must throw and not return a clock whose tasks would never run.
TEST(BvtimeClockLoopback, StartingOutsideTheRuntimeIsABrokenInvariant) {
    EXPECT_THROW((void)BvtimeClock::start(BvtimeClockConfig{}), common::BrokenInvariant);
}

}  // namespace
