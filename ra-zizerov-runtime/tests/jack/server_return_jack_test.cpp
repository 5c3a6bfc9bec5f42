// Serve mode rolling MTC on a JACK server that is killed mid-roll and started
// again under its name, round after round, with the operator's restart after
// each return, while another program's clients leave the server as the
// bridge finds it again: every round the output rolls again on the new
// server, a client there receives its timecode, and the server never waits
// on a client of the bridge. These tests kill servers, so each runs in namespaces with a private
// /dev/shm.
#include <jack/jack.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common_test_support/jack_server.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "midi_test_support.hpp"
#include "private_shm.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/jack_midi_probe.hpp"
#include "runtime_test_support/running_program.hpp"
#include "serve_process_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;

// How many cycles of the server waited on a client of the bridge, as its log
// names them: a stuck client is named at every cycle, tens a second; a
// cycle the machine held up names every client it triggered, now and then.
std::size_t cycles_waiting_on_the_bridge(const std::string& log) {
    std::size_t count = 0;
    for (std::size_t at = log.find("client = Brenovalt Vudiduri Vodovi"); at != std::string::npos;
         at = log.find("client = Brenovalt Vudiduri Vodovi", at + 1)) {
        const auto end = log.find('\n', at);
        if (log.substr(at, end - at).find("was not finished") != std::string::npos) ++count;
    }
    return count;
}
// More than a loaded machine's hold-ups explain.
constexpr std::size_t kStuck = 10;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServerReturns : public testing::Test {
protected:
    void SetUp() override {
        if (!test_support::in_private_shm()) GTEST_SKIP() << "runs only in a private /dev/shm";
        // Real-time, as on a show machine (where the system grants it).
        server_ = std::make_unique<test_support::JackServer>(
            test_support::JackServer::Options{48000, 1024, std::chrono::milliseconds(30000), true});
    }

    std::string output_state() { return serve_process::text_of(serve_process::page_output(page_), "state"); }

    // What the server logged since `from` (an offset in its log).
    std::string server_log_since(std::size_t from) const {
        const std::string log = server_->log_text();
        return from < log.size() ? log.substr(from) : "";
    }

    // Connects the bridge's virtual source to the probe's input.
    static bool connect_to(const test_support::JackMidiProbe& probe, jack_client_t* client) {
        const char** ports = jack_get_ports(client, ":RZ TC$", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
        if (ports == nullptr) return false;
        const bool connected = ports[0] != nullptr && jack_connect(client, ports[0], probe.in_port().c_str()) == 0;
        jack_free(static_cast<void*>(ports));
        return connected;
    }

    // Another program whose clients leave the server as the bridge's first
    // client arrives (see OtherProgram below).
    static std::unique_ptr<test_support::RunningProgram> passers_by() {
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const auto equals = text.find('=');
            if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        return std::make_unique<test_support::RunningProgram>(
            std::filesystem::read_symlink("/proc/self/exe").string(),
            std::vector<std::string>{"--gtest_also_run_disabled_tests",
                                     "--gtest_filter=OtherProgram.DISABLED_ClientsThatLeaveAsTheBridgeArrives"},
            environment);
    }

    std::unique_ptr<test_support::JackServer> server_;
    test_support::AuthorityPeer authority_{serve_process::rolling_start_script(1000)};
    test_support::TempDir dir_;
    std::filesystem::path config_ = dir_.path() / "bridge.toml";
    std::uint16_t page_ = 0;
};

// Another program: once its server runs, it opens a few clients, and as
// soon as the bridge's first client shows on the server it closes them, one
// after another, and ends. (libjack hears of a client leaving only once the
// client opening meanwhile is set up, which takes long while it locks the
// server's graph in memory.)
TEST(OtherProgram, DISABLED_ClientsThatLeaveAsTheBridgeArrives) {
    constexpr int kClients = 8;
    jack_client_t* lookout = nullptr;
    ASSERT_TRUE(eventually(
        [&] {
            jack_status_t status{};
            lookout = jack_client_open("lookout", JackNoStartServer, &status);
            return lookout != nullptr;
        },
        30s, 5ms));
    std::vector<jack_client_t*> clients;
    for (int i = 0; i < kClients; ++i) {
        jack_status_t status{};
        if (jack_client_t* client = jack_client_open("passer-by", JackNoStartServer, &status)) clients.push_back(client);
    }
    const auto bridge_shows = [&] {
        char* uuid = jack_get_uuid_for_client_name(lookout, "Brenovalt Vudiduri Vodovi");
        if (uuid == nullptr) return false;
        jack_free(uuid);
        return true;
    };
    EXPECT_TRUE(eventually(bridge_shows, 30s, 1ms));
    for (jack_client_t* client : clients)
        jack_client_close(client);
    jack_client_close(lookout);
}

TEST_F(ServerReturns, DISABLED_EveryRoundRollsAgainAndNoClientOfTheBridgeHoldsTheServer) {
    constexpr int kRounds = 20;
    auto bridge = serve_process::start_generate_bridge(
        config_, authority_.url(), "[[outputs]]\nkind = \"mtc\"\nvirtual_port = \"RZ TC\"\n", server_->name(), page_);
    ASSERT_TRUE(eventually([&] { return output_state() == "rolling"; }, 30s)) << bridge->out();
    // The length of the server's log at the end of its first second: what it
    // logs later is looked at.
    std::future<std::size_t> quiet_from = std::async(std::launch::deferred, [] { return std::size_t{0}; });
    double slowest_s = 0.0;
    std::size_t most_waits = 0;
    // The probe is this process's only client, and closed before the server
    // is killed: what it sees depends on the bridge alone.
    const auto hears_timecode = [&] {
        test_support::JackMidiProbe probe("return-probe");
        jack_status_t status{};
        jack_client_t* observer = jack_client_open("return-observer", JackNoStartServer, &status);
        if (observer == nullptr) return false;
        const bool connected = eventually([&] { return connect_to(probe, observer); }, 5s);
        jack_client_close(observer);
        // Three whole timecodes (a fifth of a second at 30 fps).
        const auto quarter_frames = [&] {
            const auto captured = probe.captured();
            return std::count_if(captured.begin(), captured.end(),
                                 [](const auto& message) { return message.bytes.size() == 2 && message.bytes[0] == 0xF1; });
        };
        return connected && eventually([&] { return quarter_frames() >= 24; }, 5s);
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(hears_timecode()) << server_->log_text() << bridge->out();
        const std::string log = server_log_since(quiet_from.get());
        ASSERT_LT(cycles_waiting_on_the_bridge(log), kStuck) << log << bridge->out();
        most_waits = std::max(most_waits, cycles_waiting_on_the_bridge(log));

        server_->kill_now();
        ASSERT_TRUE(eventually([&] { return output_state() == "fault"; }, 5s)) << bridge->out();
        // Other programs' clients leave as the bridge finds the server again.
        const auto others = passers_by();
        ASSERT_TRUE(server_->restart()) << server_->log_text();
        const auto born = Clock::now();
        quiet_from = std::async(std::launch::async, [this, born] {
            std::this_thread::sleep_until(born + 1s);
            return server_->log_text().size();
        });
        ASSERT_TRUE(eventually(
            [&] { return bridge->count("MIDI setup watcher reconnected") > static_cast<std::size_t>(round); }, 10s))
            << bridge->out();
        ASSERT_EQ(others->wait_exit(10s), std::optional<int>(0)) << others->out() << others->err();

        const auto restarted = Clock::now();
        ASSERT_EQ(serve_process::page_request(page_, "POST", "/api/restart").status, 200);
        ASSERT_TRUE(eventually([&] { return output_state() == "rolling"; }, 10s))
            << output_state() << "\n"
            << bridge->out();
        slowest_s = std::max(slowest_s, seconds_since(restarted));
    }
    EXPECT_TRUE(hears_timecode()) << bridge->out();
    const std::string log = server_log_since(quiet_from.get());
    EXPECT_LT(cycles_waiting_on_the_bridge(log), kStuck) << log << bridge->out();
    std::printf("[figures] %d returns of the server: rolling again at most %.2f s after the restart; at most %zu "
                "cycles of a server waited on the bridge\n",
                kRounds, slowest_s, std::max(most_waits, cycles_waiting_on_the_bridge(log)));
}

TEST(ServerReturn, AnMtcOutputRollsAgainAfterEveryReturnOfItsServer) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    // The bridge may lock memory as a show machine's audio user does: libjack
    // then takes long enough to set up a client for others to leave meanwhile.
    test_support::run_in_private_shm("ServerReturns.DISABLED_EveryRoundRollsAgainAndNoClientOfTheBridgeHoldsTheServer",
                                     420s, test_support::ShmPrivileges::KeptWhenRoot);
}

}  // namespace
