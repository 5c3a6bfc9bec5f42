// Serve mode on the synchronised clock, with its time-sync service on
// loopback: the clock's lock state on the local page follows the service
// through its loss and its return.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common_test_support/child_process.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "common_test_support/test_tools.hpp"
#include "program_on_jack_suite.hpp"
#include "runtime_test_support/running_program.hpp"
#include "serve_process_support.hpp"
#include "sync_test_support/quicgo_peer.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::RunningProgram;

// The bridge accepts time-sync URLs only on the service's own host names.
constexpr const char* kServiceHost = "time.brenovalt.example";
constexpr const char* kFallbackHost = "time-fallback.brenovalt.example";

// The independent WebSocket time-sync service of the time-sync library's
// tests; a silent one answers no ping.
class TimeSyncService {
public:
    enum class Answers { All, None };

    TimeSyncService(std::uint16_t port, Answers answers)
        : process_({RZ_PYTHON, script().string(), knobs(port, answers).dump()}) {}

private:
    static nlohmann::json knobs(std::uint16_t port, Answers answers) {
        nlohmann::json knobs = {{"port", port}};
        if (answers == Answers::None) knobs["drop_every"] = 1;
        return knobs;
    }
    static std::filesystem::path script() {
        return std::filesystem::path(RZ_TEST_DIR).parent_path().parent_path() / "bvtime-sync" / "tests" /
               "peers" / "ws_time_peer.py";
    }

    test_support::PeerProcess process_;
};

constexpr const char* kUnshare = "/usr/bin/unshare";

// The arguments of kUnshare that run `command` where the service's host names
// lead to loopback: in mount and user namespaces of its own, with `hosts`
// over /etc/hosts and the caller's user and group ids (JACK names its
// server's files after the user id).
std::vector<std::string> seeing_hosts(const std::filesystem::path& hosts, std::vector<std::string> command) {
    std::vector<std::string> wrapped = {
        "--user",
        "--map-root-user",
        "--mount",
        "/bin/sh",
        "-c",
        "/usr/bin/mount --bind \"$0\" /etc/hosts && exec /usr/bin/unshare --user --map-user=" +
            std::to_string(::getuid()) + " --map-group=" + std::to_string(::getgid()) + " -- \"$@\"",
        hosts.string()};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

class ServeClockOnJack : public test_support::ProgramOnJackSuite<ServeClockOnJack> {
public:
    static constexpr const char* kObserverName = "clock-observer";

protected:
    void SetUp() override {
        ProgramOnJackSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        serve_process::write_text(hosts_, std::string("127.0.0.1 localhost\n127.0.0.1 ") + kServiceHost + " " +
                                              kFallbackHost + "\n");
        const auto probe = test_support::run_program(
            kUnshare, seeing_hosts(hosts_, {"/usr/bin/getent", "hosts", kServiceHost}), {});
        if (probe.exit_code != 0 || probe.out.find("127.0.0.1") == std::string::npos)
            GTEST_SKIP() << "no private mount namespace for /etc/hosts here: " << probe.err;
    }

    std::unique_ptr<RunningProgram> start(std::uint16_t service_port) {
        return start_with_bvtime("ws_url = \"ws://" + std::string(kServiceHost) + ":" +
                                 std::to_string(service_port) + "/time\"\n");
    }

    // With these lines (the time-sync URLs) in the [bvtime] section.
    std::unique_ptr<RunningProgram> start_with_bvtime(const std::string& lines) {
        serve_process::write_text(config_, "mode = \"generate\"\n"
                                           "[authority]\nurl = \"ws://127.0.0.1:9\"\ndisplay_id = \"d\"\n"
                                           "token = \"t\"\n"
                                           "[bvtime]\n" +
                                               lines + "config_plane = false\n" +
                                               serve_process::page_section(page_));
        auto environment = serve_process::jack_environment(dir_.path(), server_->name());
        environment["BV_LOG"] = "info,bvtime_sync::sync=debug";
        return std::make_unique<RunningProgram>(
            kUnshare, seeing_hosts(hosts_, {RZ_PROGRAM, "--config", config_.string()}), environment);
    }

    // The clock's lock state on the local page ("degraded" only while the
    // reference time holds), or what was read instead.
    std::string lock_state() const {
        const auto reply = serve_process::get_state(page_);
        const auto state = nlohmann::json::parse(reply.body, nullptr, false);
        // "session" is null until the session has opened its outputs, which
        // may come well after the clock has connected.
        const auto session = state.is_object() ? state.value("session", nlohmann::json()) : nlohmann::json();
        const auto clock = session.is_object() ? session.value("clock", nlohmann::json()) : nlohmann::json();
        const auto lock = clock.is_object() ? clock.value("lock_state", nlohmann::json()) : nlohmann::json();
        if (!lock.is_string()) return "no clock (status " + std::to_string(reply.status) + ")";
        return lock == "degraded" && clock.value("has_reference_time", nlohmann::json()) != true
                   ? "degraded without reference time"
                   : lock.get<std::string>();
    }

    bool wait_for_lock_state(const std::string& wanted, std::chrono::milliseconds limit) const {
        return eventually([&] { return lock_state() == wanted; }, limit, 100ms);
    }

    test_support::TempDir dir_;
    std::filesystem::path config_ = dir_.path() / "bridge.toml";
    std::filesystem::path hosts_ = dir_.path() / "hosts";
    std::uint16_t page_ = serve_process::free_tcp_port();
};

// Every reading of `read` until `done` (a mark in the bridge's log) holds.
std::set<std::string> states_until(const std::function<bool()>& done, const std::function<std::string()>& read,
                                   std::chrono::milliseconds limit) {
    std::set<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen.insert(read());
            return done();
        },
        limit, 100ms));
    seen.insert(read());
    return seen;
}

TEST_F(ServeClockOnJack, IsDegradedWhileTheTimeSyncServiceIsGoneOrSilentAndLockedAgainOnceItAnswers) {
    using Answers = TimeSyncService::Answers;
    const std::uint16_t service_port = serve_process::free_tcp_port();
    auto service = std::make_unique<TimeSyncService>(service_port, Answers::All);
    auto bridge = start(service_port);
    ASSERT_TRUE(bridge->wait_for_output("MIDI output: Brenovalt TC", 30s)) << bridge->out() << bridge->err();
    ASSERT_TRUE(wait_for_lock_state("locked", 60s)) << lock_state() << "\n" << bridge->out();
    const auto read = [this] { return lock_state(); };
    const std::set<std::string> degraded = {"degraded"};

    // Gone: degraded from the lost transport on, through races that find no
    // service, the reference time held.
    service.reset();  // killed
    ASSERT_TRUE(wait_for_lock_state("degraded", 30s)) << lock_state() << "\n" << bridge->out();
    const char* const failed_race = "All endpoints failed to connect";
    const std::size_t failed_before = bridge->count(failed_race);
    EXPECT_EQ(states_until([&] { return bridge->count(failed_race) >= failed_before + 2; }, read, 60s), degraded)
        << bridge->out();

    // Back but silent: connected, a calibration round without a sample, still degraded.
    const char* const connected = "Connected: endpoint 'primary' via WebSocket";
    service = std::make_unique<TimeSyncService>(service_port, Answers::None);
    EXPECT_EQ(states_until([&] { return bridge->count(connected) >= 2 &&
                                        bridge->count("calib round 0: 0 samples") >= 1; },
                           read, 60s),
              degraded)
        << bridge->out();

    // Answering again: a new lock.
    service.reset();
    service = std::make_unique<TimeSyncService>(service_port, Answers::All);
    EXPECT_TRUE(wait_for_lock_state("locked", 60s)) << lock_state() << "\n" << bridge->out();
    EXPECT_GE(bridge->count(connected), 3U) << bridge->out();

    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(30s), std::optional<int>(0)) << bridge->err();
}

#ifdef RZ_QUICGO_PEER
constexpr const char* kQuicGoPeer = RZ_QUICGO_PEER;
#else
constexpr const char* kQuicGoPeer = nullptr;
#endif

// Ctrl-C closes the WebTransport connection (CONNECTION_CLOSE) before the
// process ends, as the independent quic-go server sees it.
TEST_F(ServeClockOnJack, ClosesItsWebTransportConnectionBeforeExitingOnCtrlC) {
    RZ_NEEDS_TEST_TOOL(kQuicGoPeer != nullptr,
                       "the quic-go peer (golang-go, golang-github-lucas-clemente-quic-go-dev; re-run cmake)");
    test_support::QuicGoPeer service(kQuicGoPeer, {});
    auto bridge = start_with_bvtime("wt_url = \"" + service.url(kServiceHost) + "\"\nskip_cert_verify = true\n");
    ASSERT_TRUE(bridge->wait_for_output("Connected: endpoint 'primary' via WebTransport", 60s))
        << bridge->out() << bridge->err();
    ASSERT_TRUE(wait_for_lock_state("locked", 60s)) << lock_state() << "\n" << bridge->out();

    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(30s), std::optional<int>(0)) << bridge->err();
    // Without the close the server would learn of the end only from its 30 s idle timeout.
    EXPECT_EQ(service.wait_for_close(5s), std::optional<std::string>("by client, application error 0x100"))
        << bridge->out();
}

}  // namespace
