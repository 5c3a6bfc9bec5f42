/*
 * Tests how a fetched configuration envelope reaches the sync engine: how it is merged into the
 * settings, and how the refresh task waits, caches and hands over between fetches. RefreshRun runs
 * the task with virtual waits but real loopback HTTP, and notes the state at the start of each
 * fetch. The record of one fetch therefore shows what the earlier answers led to, and tests ask
 * for one fetch more than the answers they check.
 */
#include "clock/bvtime/config_refresh.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "runtime_test_support/http_peer.hpp"
#include "runtime_test_support/instant_environment.hpp"
#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace bv_gateway_runtime::clock::bvtime;
using bv_gateway_runtime::ConfigPlane;
using bvtime_sync::Endpoint;
using bvtime_sync::SyncConfig;
using json = nlohmann::json;
using test_support::HttpPeer;
using test_support::InstantEnvironment;
using test_support::LogCapture;
using test_support::TempDir;

// Part of the expected message for an oversized body. The escape keeps the comparison independent
// of how this source file is encoded.
const std::string kEmDash = "\u2014";

// No operator URL is set, so envelopes pass through without a splice unless a test adds one. The
// labels "fly" and "anycast" that end each expected list are named by none of the envelopes here.
SyncConfig test_config() {
    SyncConfig config;
    config.hosts = {.apex = "sim.test", .further = "", .fallback = "fallback.test"};
    return config;
}

// The two endpoints sit in groups 0 and 1 and use different transports, so a shift of the groups
// by a splice is visible. An empty `ttl_s` leaves the key out altogether, which is how the tests
// reach the default lifetime.
json envelope(std::optional<int> ttl_s, std::uint32_t version = 1) {
    json document = {{"v", version},
                     {"sync",
                      {{"endpoints",
                        {{{"id", "primary"}, {"wt", "https://a.sim.test/wt"}, {"group", 0}},
                         {{"id", "backup"}, {"ws", "wss://b.sim.test/ws"}, {"group", 1}}}},
                       {"profile", {{"monitoring_interval_ms", 3000}}}}}};
    if (ttl_s) document["ttl_s"] = *ttl_s;
    return document;
}

// The body is the envelope as text, since the task has to parse what it fetched itself.
json answer(const json& body) {
    return {{"status", 200}, {"body", body.dump()}};
}

// The service's script: the answers to GET /cfg in turn, the last repeating.
json cfg_route(json answers) {
    json routes = json::object();
    routes["GET /cfg"] = std::move(answers);
    return routes;
}

// A cache file that does not exist reads as an empty string. The oversized-body test relies on
// this to show that nothing was written.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// What the task had left behind when it fetched again.
struct FetchRecord {
    // Seconds on the virtual clock, so waits of hours can be compared exactly and cost no real
    // time.
    double at_s;
    std::optional<std::string> pending;
    std::string cache;
};

// The refresh task on this thread's executor, on virtual time, against the
// loopback service; every fetch is recorded.
class RefreshRun {
public:
    // The task is only queued here and first runs inside run_until, so a test can still install
    // hooks on `environment` after construction. It shares `cancel` and `pending` with the test,
    // which stops it through the one and watches the engine's slot through the other.
    RefreshRun(const HttpPeer& peer, SyncConfig config, std::optional<std::filesystem::path> cache_path)
        : plane_{peer.origin() + "/cfg", std::move(cache_path)} {
        ConfigRefresh refresh{plane_, std::move(config), cancel, pending};
        EnvelopeFetch fetch = [this] { return recorded_fetch(this); };
        asio::co_spawn(io_, run_config_refresh(std::move(refresh), environment, std::move(fetch)),
                       [this](std::exception_ptr failure) {
                           failure_ = failure;
                           finished = true;
                       });
    }
    // The task and the fetch function hold a pointer to this object, so the task is cancelled and
    // run to its end before the members are destroyed.
    ~RefreshRun() {
        cancel.cancel();
        (void)run_until([this] { return finished; });
    }

    // Runs until `done` holds or 30 s of wall time passed.
    bool run_until(const std::function<bool()>& done) {
        // The limit is wall time because the HTTP exchange is real, even though the waits between
        // fetches are virtual.
        const auto end = std::chrono::steady_clock::now() + 30s;
        // Also stops once the task has ended, since nothing further can happen then. The result is
        // still that of `done`, so an early end counts as a failure unless the condition holds.
        while (!done() && !finished && std::chrono::steady_clock::now() < end)
            io_.run_for(10ms);
        if (failure_) std::rethrow_exception(failure_);
        return done();
    }
    bool run_until_fetches(std::size_t n) {
        return run_until([&] { return fetches.size() >= n; });
    }
    // Virtual seconds between consecutive fetches.
    std::vector<double> gaps() const {
        // Gives one value fewer than there are fetches: fetches at 0, 5 and 15 s give 5 and 10.
        // Entry i is thus the wait chosen after answer i.
        std::vector<double> out;
        for (std::size_t i = 1; i < fetches.size(); ++i)
            out.push_back(fetches[i].at_s - fetches[i - 1].at_s);
        return out;
    }

    std::shared_ptr<InstantEnvironment> environment = std::make_shared<InstantEnvironment>();
    bvtime_sync::CancelHandle cancel;
    bvtime_sync::PendingConfig pending;
    std::vector<FetchRecord> fetches;
    bool finished = false;

private:
    // Takes its record before fetching, so the entry holds the slot and cache as the previous
    // answers left them. It is a static coroutine with the run as a parameter, and the pointer is
    // kept in the coroutine frame.
    static asio::awaitable<common::Result<std::string>> recorded_fetch(RefreshRun* run) {
        run->fetches.push_back({run->environment->elapsed_s(), run->pending.peek(),
                                run->plane_.cache_path ? read_file(*run->plane_.cache_path) : ""});
        co_return co_await run->plane_.fetch();
    }

    ConfigPlane plane_;
    // Declared after the plane, the environment and the records, and so destroyed before them.
    // Work still queued in it goes while the things it points to exist.
    asio::io_context io_;
    std::exception_ptr failure_;
};

// The operator's URL becomes an endpoint of its own in group 0, and the envelope's groups move up
// by one: "primary" goes from 0 to 1. The config is changed in place, profile values included,
// while the returned text carries the spliced form.
TEST(BvtimeApplyEnvelope, SplicesTheOperatorEndpointInFrontAndApplies) {
    SyncConfig config = test_config();
    config.ws_url = "wss://op.sim.test/ws";
    const auto applied = apply_envelope(config, envelope(600).dump());
    ASSERT_TRUE(applied.applied);
    const json spliced = json::parse(applied.spliced);
    EXPECT_EQ(spliced["sync"]["endpoints"][0]["id"], "operator");
    EXPECT_EQ(spliced["sync"]["endpoints"][0]["ws"], "wss://op.sim.test/ws");
    EXPECT_EQ(spliced["sync"]["endpoints"][1]["group"], 1);
    EXPECT_EQ(config.monitoring_interval_ms, 3000U);
    EXPECT_EQ(adopted_labels(config), "operator > primary > backup > fly > anycast");
}

TEST(BvtimeApplyEnvelope, RefusedAndUnparseableEnvelopesChangeNothing) {
    // The cases fail at three different points: a version that is not supported, valid JSON of the
    // wrong shape, and text that is not JSON.
    const struct {
        const char* name;
        std::string text;
        const char* warning;
    } cases[] = {
        {"version 2", envelope(600, 2).dump(),
         "ignoring client-config envelope: unsupported version 2 (engine supports 1)"},
        {"null endpoints", R"({"v":1,"sync":{"endpoints":null}})",
         "ignoring unparseable client-config envelope: invalid type: null, expected a sequence"},
        {"not JSON", "{", "ignoring unparseable client-config envelope: EOF while parsing"},
    };
    for (const auto& c : cases) {
        SyncConfig config = test_config();
        // The copy allows a comparison of the whole config, so a half-applied envelope would be
        // noticed as well as a fully applied one.
        const SyncConfig before = config;
        LogCapture capture;
        EXPECT_FALSE(apply_envelope(config, c.text).applied) << c.name;
        EXPECT_EQ(config, before) << c.name;
        EXPECT_NE(capture.all_text().find(c.warning), std::string::npos) << c.name << "\n"
                                                                         << capture.all_text();
    }
}

TEST(BvtimeAdoptedLabels, IdsElseUrls) {
    SyncConfig config = test_config();
    config.endpoints = {Endpoint{.id = "primary", .wt = "https://a.sim.test/wt", .group = 0},
                        Endpoint{.id = "ws-fallback", .ws = "wss://b.sim.test/ws", .group = 1}};
    EXPECT_EQ(adopted_labels(config), "primary > ws-fallback > fly > anycast");
    // Without ids the label falls back to the URL of whichever transport is set, WebTransport for
    // the first endpoint and WebSocket for the second.
    config.endpoints = {Endpoint{.wt = "https://a.sim.test/wt", .group = 0},
                        Endpoint{.ws = "wss://b.sim.test/ws", .group = 1}};
    EXPECT_EQ(adopted_labels(config), "https://a.sim.test/wt > wss://b.sim.test/ws > fly > anycast");
}

TEST(BvtimeConfigRefresh, FailuresBackOffFromFiveSecondsToFiveMinutesAndASuccessResetsIt) {
    json answers = json::array();
    const json busy = {{"status", 503}, {"body", "busy"}};
    for (int i = 0; i < 8; ++i)
        answers.push_back(busy);
    answers.push_back(answer(envelope(30)));
    answers.push_back(busy);
    HttpPeer peer(cfg_route(answers));
    LogCapture capture;
    RefreshRun run(peer, test_config(), std::nullopt);
    ASSERT_TRUE(run.run_until_fetches(11));
    // The wait doubles from 5 s: 5, 10, 20, 40, 80, 160, and then 320 is cut to 300, twice. The
    // ninth answer succeeds with a lifetime of 30 s, which is raised to 60. The failure after it
    // starts at 5 again, not at 300.
    EXPECT_EQ(run.gaps(), (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300, 60, 5}));
    const std::string log = capture.all_text();
    EXPECT_NE(log.find("debug bv_gateway_runtime::config_plane: config plane " + peer.origin() +
                       "/cfg unreachable (config plane HTTP 503); retrying in 5s (clock unaffected)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("retrying in 300s (clock unaffected)"), std::string::npos);
    // Failures never reach the engine.
    EXPECT_EQ(run.fetches[8].pending, std::nullopt);
    // Record 8 was taken just before the successful fetch and record 9 after it, so the slot is
    // filled by that answer alone.
    EXPECT_TRUE(run.fetches[9].pending.has_value());
}

TEST(BvtimeConfigRefresh, WaitsOutEachLifetimeAndHandsOnlyAppliedEnvelopesToTheEngine) {
    TempDir dir;
    const auto cache = dir / "config.client-config.json";
    // The version and lifetime are valid and only the endpoints are not, so the task can still
    // honour the 90 s although it cannot apply the envelope.
    const json unusable = {{"v", 1}, {"ttl_s", 90}, {"sync", {{"endpoints", nullptr}}}};
    HttpPeer peer(
        cfg_route(json::array({answer(envelope(30)), answer(envelope(100000)), answer(envelope(std::nullopt)),
                               answer(envelope(120, 2)), answer(unusable), answer(envelope(600))})));
    LogCapture capture;
    RefreshRun run(peer, test_config(), cache);
    ASSERT_TRUE(run.run_until_fetches(7));
    // In order: 30 is raised to 60, 100000 is cut to 86400 (one day), and no lifetime means 3600.
    // The refused version and the unusable envelope still set their waits of 120 and 90, and 600
    // is taken as it is.
    EXPECT_EQ(run.gaps(), (std::vector<double>{60, 86400, 3600, 120, 90, 600}));

    // Each fetched text is cached as fetched, usable or not.
    EXPECT_EQ(json::parse(run.fetches[4].cache)["envelope"], envelope(120, 2));
    EXPECT_EQ(json::parse(run.fetches[5].cache)["envelope"], unusable);
    // The refused version and the unusable envelope left the engine's slot
    // as the third fetch had set it.
    ASSERT_TRUE(run.fetches[3].pending);
    // Equal to the envelope as fetched, because this config has no operator URL to splice in.
    EXPECT_EQ(json::parse(*run.fetches[3].pending), envelope(std::nullopt));
    EXPECT_EQ(run.fetches[4].pending, run.fetches[3].pending);
    EXPECT_EQ(run.fetches[5].pending, run.fetches[3].pending);

    std::size_t endpoint_lines = 0;
    for (const auto& line : capture.lines()) {
        if (line.text != "bvtime endpoints") continue;
        ++endpoint_lines;
        EXPECT_EQ(line.level, spdlog::level::info);
        EXPECT_EQ(line.target, "bv_gateway_runtime::clock::bvtime");
        EXPECT_EQ(line.field("source"), "fetched");
        EXPECT_EQ(line.field("endpoints"), "primary > backup > fly > anycast");
    }
    // Four of the six answers can be applied. The refused version and the unusable envelope must
    // not report endpoints, as the engine never receives theirs.
    EXPECT_EQ(endpoint_lines, 4U) << capture.all_text();
    EXPECT_NE(capture.all_text().find("ignoring unparseable client-config envelope: "), std::string::npos);
}

TEST(BvtimeConfigRefresh, AnOversizedBodyIsAFailedFetchAndTheCacheKeepsTheUnsplicedText) {
    TempDir dir;
    const auto cache = dir / "config.client-config.json";
    // One byte above the cap of 65536, so the test pins the exact limit. The short body is padded
    // up to that size by the peer.
    const json oversized = {{"status", 200}, {"body", "[1]"}, {"pad_to", 65537}};
    const json refused = {{"status", 503}};
    HttpPeer peer(cfg_route(json::array({oversized, answer(envelope(60)), refused})));
    SyncConfig config = test_config();
    config.ws_url = "wss://op.sim.test/ws";
    LogCapture capture;
    RefreshRun run(peer, config, cache);
    ASSERT_TRUE(run.run_until_fetches(3));
    // The oversized body counts as a failure and brings the first retry wait of 5 s. The next
    // answer then sets its own lifetime of 60 s.
    EXPECT_EQ(run.gaps(), (std::vector<double>{5, 60}));
    EXPECT_NE(capture.all_text().find("unreachable (config plane body is 65537 bytes (cap 65536) " + kEmDash +
                                      " not config); retrying in 5s"),
              std::string::npos)
        << capture.all_text();
    EXPECT_EQ(run.fetches[1].cache, "") << "nothing cached from the oversized body";
    EXPECT_EQ(run.fetches[1].pending, std::nullopt);

    // The cache keeps what the service sent, without the operator's endpoint. The splice depends
    // on the local config and is done afresh when a cached envelope is loaded, as the clock's
    // start test shows.
    EXPECT_EQ(json::parse(run.fetches[2].cache)["envelope"], envelope(60));
    ASSERT_TRUE(run.fetches[2].pending);
    const json handed = json::parse(*run.fetches[2].pending);
    const json& endpoints = handed["sync"]["endpoints"];
    ASSERT_EQ(endpoints.size(), 3U);
    // The handed-over endpoint lists the unused transport as null and carries weight 1000. It
    // takes group 0, so the two fetched endpoints follow in groups 1 and 2.
    EXPECT_EQ(endpoints[0], (json{{"group", 0},
                                  {"id", "operator"},
                                  {"weight", 1000},
                                  {"ws", "wss://op.sim.test/ws"},
                                  {"wt", nullptr}}));
    EXPECT_EQ(endpoints[1]["id"], "primary");
    EXPECT_EQ(endpoints[1]["group"], 1);
    EXPECT_EQ(endpoints[2]["group"], 2);
    EXPECT_NE(capture.all_text().find("bvtime endpoints"), std::string::npos);
}

TEST(BvtimeConfigRefresh, AStopDuringALongWaitEndsTheTaskWithinOneSlice) {
    HttpPeer peer(cfg_route(json::array({answer(envelope(std::nullopt))})));
    RefreshRun run(peer, test_config(), std::nullopt);
    std::optional<double> cancelled_at;
    // The hook runs after each virtual sleep, which lets the test cancel in the middle of the
    // default wait of 3600 s. The time of the first cancel is kept, so the check below measures
    // how long the task went on after it.
    run.environment->after_sleep = [&] {
        if (!cancelled_at && run.environment->elapsed_s() >= 1002.5) {
            run.cancel.cancel();
            cancelled_at = run.environment->elapsed_s();
        }
    };
    ASSERT_TRUE(run.run_until([&] { return run.finished; }));
    ASSERT_TRUE(cancelled_at);
    // A second fetch would mean that the task sat out its wait, or fetched once more on being
    // cancelled.
    EXPECT_EQ(run.fetches.size(), 1U);
    EXPECT_LE(run.environment->elapsed_s() - *cancelled_at, 5.0);
}

TEST(BvtimeConfigRefresh, ACancelledTaskFetchesNothing) {
    HttpPeer peer(cfg_route(json::array({answer(envelope(60))})));
    bvtime_sync::CancelHandle cancel;
    // Cancelled before the task is even spawned, so its very first check has to catch it.
    cancel.cancel();
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io,
                   run_config_refresh(ConfigRefresh{ConfigPlane{peer.origin() + "/cfg", std::nullopt},
                                                    test_config(), cancel, bvtime_sync::PendingConfig{}},
                                      std::make_shared<InstantEnvironment>()),
                   [&](std::exception_ptr) { finished = true; });
    // Returns as soon as no work is left, so the 5 s are only an upper limit for a task that fails
    // to stop.
    io.run_for(5s);
    EXPECT_TRUE(finished);
    // No recording fetch is passed in this test, so the evidence comes from the peer, which must
    // not have seen a single request.
    EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
