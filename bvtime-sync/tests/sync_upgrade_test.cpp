// Upgrade probing and live configuration on a virtual clock. The engine
// starts on a worse-group endpoint because the better one failed at connect
// time; with the clean path it locks 45.04 ms in (the first race takes
// 15 ms) and its monitoring rounds start every 2010.02 ms.
#include <gtest/gtest.h>

#include <regex>

#include "sync_test_support/engine_sim.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bvtime_sync::EnginePhase;
using test_support::count_of;
using test_support::EngineSim;
using test_support::SimConnect;

// The reason "refused" comes back in the probe log line that the first test counts, so the two
// strings must change together.
SimConnect failing() {
    return SimConnect{SimConnect::Outcome::Fail, 5ms, "refused"};
}

// Gives a test an engine plus a served endpoint for each entry in its initial list. Connect
// outcomes for the first race must be set between construction and start_and_lock(), because that
// call starts the engine.
struct UpgradeSim {
    // The config is moved but the endpoints are passed by reference, so the list is still intact
    // for the loop below.
    explicit UpgradeSim(std::vector<bvtime_sync::Endpoint> endpoints, bvtime_sync::SyncConfig config = {})
        : sim(test_support::clean_sim_path(), configured(std::move(config), endpoints)) {
        // Only the initial endpoints are served here; a test that brings in another one by live
        // configuration has to serve it itself.
        for (const auto& endpoint : endpoints)
            sim.serve(endpoint);
    }
    // Hosts and endpoints in the given config are overwritten, while other settings, such as a
    // changed probe jitter, are kept.
    static bvtime_sync::SyncConfig configured(bvtime_sync::SyncConfig config,
                                              const std::vector<bvtime_sync::Endpoint>& endpoints) {
        config.hosts = test_support::sim_hosts();
        config.endpoints = endpoints;
        return config;
    }
    test_support::SimServer& server(const std::string& name) {
        return sim.sim->server("https://" + name + ".sim.test/wt");
    }
    // Returns false if monitoring is not reached within 10 s of virtual time, so callers assert on
    // it before they rely on a lock.
    bool start_and_lock() {
        sim.start();
        return sim.run_until([&] { return sim.engine->phase() == EnginePhase::Monitoring; }, 10s);
    }

    // Through this member, u.sim.engine is the engine under test and u.sim.sim holds the servers
    // and their record of connects and bursts.
    EngineSim sim;
};

TEST(SyncUpgradeTest, ProbesComeAfterTheFirstGraceThenEveryThirtySecondsAndChargeTheFirstCandidate) {
    test_support::LogCapture capture;
    UpgradeSim u({test_support::sim_endpoint("best", 0), test_support::sim_endpoint("second", 1)});
    // Both transports have to fail, otherwise the engine could reach "best" over the other one and
    // would have nothing to upgrade to.
    u.server("best").wt = u.server("best").ws = failing();
    ASSERT_TRUE(u.start_and_lock());
    EXPECT_EQ(u.sim.engine->active_endpoint_id(), "second");
    EXPECT_TRUE(u.sim.engine->upgrade_wanted());
    // 70 s fits exactly three probes: the first comes near 4.1 s, the third by 68.3 s at the
    // latest, and a fourth could not come before 94 s.
    u.sim.run_for(70s);
    const auto probes = u.sim.sim->connect_times("best.sim.test/wt");
    ASSERT_EQ(probes.size(), 1u + 3u);                         // the main race, then three probes
    // The first round starts 2000 ms after the lock, at 2045.04 ms, which is before the probe
    // falls due at 2545.04 ms. The next round starts at 4055.06 ms and carries it.
    EXPECT_DOUBLE_EQ(probes[1], 45.04 + 2 * 2010.02 - 10.02);  // the second round's start, 2.5 s being due
    for (std::size_t i = 2; i < probes.size(); ++i) {
        EXPECT_GE(probes[i] - probes[i - 1], 30000.0);
        // Probes start with a monitoring round, so one that falls due just after a round waits for
        // the next, up to about 2010 ms.
        EXPECT_LT(probes[i] - probes[i - 1], 30000.0 + 2100.0);
    }
    EXPECT_EQ(count_of(capture.all_text(),
                       "debug bvtime_sync::sync: Upgrade probe: preferred endpoints still "
                       "unreachable: connection failed: refused"),
              3u);
    // Each failed probe costs two points; the total of -6 leaves no charge for the failed main
    // race.
    EXPECT_EQ(u.sim.engine->score("best"), -2 * 3);
    EXPECT_EQ(u.sim.engine->active_endpoint_id(), "second");
}

TEST(SyncUpgradeTest, AProbeThatCannotConnectWithinTheBudgetChargesNothing) {
    test_support::LogCapture capture;
    UpgradeSim u({test_support::sim_endpoint("best", 0), test_support::sim_endpoint("second", 1)});
    // A hanging connect neither succeeds nor fails, so the probe ends by using up its budget and
    // not by an error.
    u.server("best").wt = u.server("best").ws = SimConnect{SimConnect::Outcome::Hang, 0ms, ""};
    ASSERT_TRUE(u.start_and_lock());
    u.sim.run_for(10s);
    EXPECT_NE(capture.all_text().find(
                  "debug bvtime_sync::sync: Upgrade probe: no candidate connected within the 2000ms budget"),
              std::string::npos)
        << capture.all_text();
    // Contrast with a refusal, which costs two points: a timeout leaves the score untouched.
    EXPECT_EQ(u.sim.engine->score("best"), 0);
    EXPECT_EQ(u.sim.engine->active_endpoint_id(), "second");
}

TEST(SyncUpgradeTest, ACandidateThatCannotProveALockIsDroppedAndCharged) {
    test_support::LogCapture capture;
    UpgradeSim u({test_support::sim_endpoint("best", 0), test_support::sim_endpoint("second", 1)});
    u.server("best").wt = u.server("best").ws = failing();
    ASSERT_TRUE(u.start_and_lock());
    // From now on best connects slowly (after 1500 ms) and answers nothing.
    u.server("best").wt = SimConnect{SimConnect::Outcome::Succeed, 1500ms, ""};
    // The 1500 ms connect fits the 2000 ms budget and leaves 500 ms to prove a lock, the figure in
    // the expected log line. Silence then makes the proof fail after a successful connect.
    u.server("best").silent = true;
    u.sim.run_for(8s);
    EXPECT_NE(
        capture.all_text().find("debug bvtime_sync::sync: Upgrade probe: candidate 'best' connected via "
                                "WebTransport but failed to prove a lock within 500ms; keeping incumbent"),
        std::string::npos)
        << capture.all_text();
    // The 8 s run holds a single probe, near 4.1 s, hence one charge of two points.
    EXPECT_EQ(u.sim.engine->score("best"), -2);
    EXPECT_EQ(u.sim.engine->active_endpoint_id(), "second");
    EXPECT_EQ(u.sim.engine->phase(), EnginePhase::Monitoring);
}

TEST(SyncUpgradeTest, ACandidateThatProvesALockTakesOverAndIsCalibratedAfresh) {
    test_support::LogCapture capture(spdlog::level::info);
    UpgradeSim u({test_support::sim_endpoint("best", 0), test_support::sim_endpoint("second", 1)});
    u.server("best").wt = u.server("best").ws = failing();
    ASSERT_TRUE(u.start_and_lock());
    // Only WebTransport recovers; the other transport still fails, so the switch has to go through
    // WebTransport as the log line says.
    u.server("best").wt = SimConnect{};
    u.sim.run_for(5s);
    const std::string log = capture.all_text();
    EXPECT_NE(
        log.find(
            "info bvtime_sync::sync: Upgrade: endpoint 'best' proved a lock via WebTransport; switching"),
        std::string::npos)
        << log;
    // The side lock only earns the switch. The engine then locks again on the new endpoint, and
    // this line reports the offset from that second lock.
    EXPECT_NE(log.find("Lock achieved (upgrade re-baseline): 37.200ms offset"), std::string::npos) << log;
    EXPECT_EQ(u.sim.engine->active_endpoint_id(), "best");
    EXPECT_FALSE(u.sim.engine->upgrade_wanted());
    EXPECT_EQ(u.sim.engine->score("best"), 1 + 3);  // the switch, the re-baseline's lock
    // Nothing more is probed once in the best group; the old session is closed.
    u.sim.run_for(60s);
    // One connect is the failed main race and the other the probe, so the switch and the
    // re-baseline run without a further connect.
    EXPECT_EQ(u.sim.sim->connect_times("best.sim.test/wt").size(), 2u);
    const auto bursts_on_second = u.sim.sim->burst_times("second.");
    // The probe starts at 4055.06 ms, so bursts to the old endpoint must stop within about 45 ms
    // of it.
    EXPECT_LT(bursts_on_second.back(), 4100.0);
}

TEST(SyncUpgradeTest, TheSideLockDropsInsaneExchangesBeforeFeedingItsDetector) {
    test_support::LogCapture capture;
    UpgradeSim u({test_support::sim_endpoint("best", 0), test_support::sim_endpoint("second", 1)});
    u.server("best").wt = u.server("best").ws = failing();
    ASSERT_TRUE(u.start_and_lock());
    u.server("best").wt = SimConnect{};
    // Each side round keeps 9 of its 10 exchanges. One round is therefore short of the 15 needed,
    // and the lock falls in the second.
    u.server("best").insane_every = 10;
    // Stopping at the switch keeps later probes out of the log, so the count below covers a single
    // side lock.
    ASSERT_TRUE(u.sim.run_until([&] { return u.sim.engine->active_endpoint_id() == "best"; }, 10s));
    // Two side rounds of 10 pings, each with one insane reply: 18 exchanges
    // reach the detector, which locks at its 15th.
    EXPECT_EQ(count_of(capture.all_text(), "debug bvtime_sync::sync: side-lock dropped 1 insane sample(s)\n"),
              2u)
        << capture.all_text();
}

// Three groups are needed here: after moving from group 2 to group 1 the engine still wants group
// 0, so the hold-off is what delays the next probe.
TEST(SyncUpgradeTest, AfterASwitchFurtherProbesWaitForTheHoldOff) {
    test_support::LogCapture capture;
    UpgradeSim u({test_support::sim_endpoint("best", 0), test_support::sim_endpoint("second", 1),
                  test_support::sim_endpoint("third", 2)});
    u.server("best").wt = u.server("best").ws = failing();
    u.server("second").wt = u.server("second").ws = failing();
    ASSERT_TRUE(u.start_and_lock());
    EXPECT_EQ(u.sim.engine->active_endpoint_id(), "third");
    u.server("second").wt = SimConnect{};
    ASSERT_TRUE(u.sim.run_until([&] { return u.sim.engine->active_endpoint_id() == "second"; }, 10s));
    const double switched_at = u.sim.elapsed_ms();
    EXPECT_TRUE(u.sim.engine->upgrade_wanted());  // group 0 is still better
    // The count taken at the switch doubles as the index of the first attempt made after it.
    const std::size_t best_attempts = u.sim.sim->connect_times("best.sim.test/wt").size();
    u.sim.run_for(150s);
    const auto attempts = u.sim.sim->connect_times("best.sim.test/wt");
    ASSERT_GT(attempts.size(), best_attempts);
    EXPECT_GE(attempts[best_attempts], switched_at + 120000.0);
    // The margin is one 30 s probe interval plus one monitoring round of at most 2100 ms.
    EXPECT_LT(attempts[best_attempts], switched_at + 120000.0 + 32100.0);
    EXPECT_EQ(u.sim.engine->active_endpoint_id(), "second");
}

TEST(SyncUpgradeTest, ALiveConfigurationThatDemotesTheActiveEndpointEngagesTheProber) {
    struct Case {
        const char* name;
        bool keep_active;
        const char* line;
    };
    const Case cases[] = {
        {"moved to group 1", true,
         "info bvtime_sync::sync: live config apply: active endpoint 'a' now in group 1 (best group 0); "
         "upgrade "
         "prober engaged"},
        {"removed", false,
         "info bvtime_sync::sync: live config apply: active endpoint 'a' removed from the fresh list; "
         "keeping the "
         "lock and migrating via the upgrade path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture capture;
        const auto a = test_support::sim_endpoint("a", 0);
        const auto fresh = test_support::sim_endpoint("fresh", 0);
        UpgradeSim u({a});
        // "fresh" is not in the engine's list yet, but it must be reachable by the time the probe
        // connects to it.
        u.sim.serve(fresh);
        ASSERT_TRUE(u.start_and_lock());
        u.sim.run_for(500ms);
        // The id stays "a" and only the group changes, which lets the engine recognise its active
        // endpoint in the new list.
        auto demoted = test_support::sim_endpoint("a", 1);
        std::vector<bvtime_sync::Endpoint> list{fresh};
        if (c.keep_active) list.push_back(demoted);
        u.sim.engine->pending().set(test_support::envelope_text(list));
        // The text matches the start of both cases' lines but not the jitter line, which goes on
        // with "first".
        ASSERT_TRUE(u.sim.run_until(
            [&] { return count_of(capture.all_text(), "live config apply: active") == 1; }, 5s));
        const double applied_at = u.sim.elapsed_ms();
        std::string log = capture.all_text();
        EXPECT_NE(
            log.find("info bvtime_sync::sync: applying pending config envelope (endpoint list + profile "
                     "rebuilt)"),
            std::string::npos);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_TRUE(u.sim.engine->upgrade_wanted());
        EXPECT_TRUE(u.sim.engine->convergence().locked());
        // After removal the active endpoint has no id any more, although the lock is still held.
        EXPECT_EQ(u.sim.engine->active_endpoint_id().has_value(), c.keep_active);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(
            log, match, std::regex("live config apply: first upgrade probe jittered \\+([0-9]+)ms")));
        // The delay differs between runs, so it is read back from the log. At the 30 s maximum the
        // probe comes within 34.6 s, inside the 40 s wait below.
        const double jitter_ms = std::stod(match[1]);
        EXPECT_LE(jitter_ms, 30000.0);
        // The probe comes at the first round at least jitter + 2.5 s later and switches.
        ASSERT_TRUE(u.sim.run_until([&] { return u.sim.engine->active_endpoint_id() == "fresh"; }, 40s));
        // "fresh" was unknown to the engine before the change, so its first connect is the probe
        // itself.
        const double probe_at = u.sim.sim->connect_times("fresh.").front();
        // With a jitter of 12000 ms, for example, the probe must start between 14500 and 16600 ms
        // after the change was applied.
        EXPECT_GE(probe_at, applied_at + jitter_ms + 2500.0);
        EXPECT_LT(probe_at, applied_at + jitter_ms + 2500.0 + 2100.0);
        // The connection to a was kept until the switch.
        EXPECT_EQ(u.sim.sim->connect_times("a.sim.test/wt").size(), 1u);
        // Bursts to "a" after the change show that it went on serving as the time source while the
        // probe was pending.
        EXPECT_GT(u.sim.sim->burst_times("a.").back(), applied_at);
    }
}

TEST(SyncUpgradeTest, WithoutFirstProbeJitterTheFirstProbeIsDue2500MsAfterALiveChangeThenEveryRound) {
    test_support::LogCapture capture;
    const auto a = test_support::sim_endpoint("a", 0);
    const auto fresh = test_support::sim_endpoint("fresh", 0);
    bvtime_sync::SyncConfig config;
    // A maximum of zero fixes the jitter at 0 ms, so the bounds below need no value from the log.
    config.upgrade_first_jitter_max_ms = 0;
    UpgradeSim u({a}, config);
    // Keeping "fresh" unreachable prevents a switch, so the probes repeat and their spacing can be
    // measured.
    u.sim.serve(fresh).wt = u.sim.serve(fresh).ws = failing();
    ASSERT_TRUE(u.start_and_lock());
    u.sim.engine->pending().set(test_support::envelope_text({fresh, test_support::sim_endpoint("a", 1)}));
    ASSERT_TRUE(
        u.sim.run_until([&] { return count_of(capture.all_text(), "live config apply: active") == 1; }, 5s));
    const double applied_at = u.sim.elapsed_ms();
    EXPECT_NE(capture.all_text().find("live config apply: first upgrade probe jittered +0ms"),
              std::string::npos);
    // The first probe comes at most 4.6 s after the change and the next two about 2 s apart, so
    // three fit in 10 s.
    u.sim.run_for(10s);
    const auto probes = u.sim.sim->connect_times("fresh.sim.test/wt");
    ASSERT_GE(probes.size(), 3u);
    EXPECT_GE(probes[0], applied_at + 2500.0);
    EXPECT_LT(probes[0], applied_at + 2500.0 + 2100.0);
    // A gap under 2100 ms has room for one round of 2010.02 ms but not two, so no round passes
    // without a probe.
    for (double gap : test_support::gaps(probes))
        EXPECT_LT(gap, 2100.0);
}

}  // namespace
