// Serve mode rolling MTC or LTC on a private JACK server that is killed
// mid-roll: the output status tells the truth at once, the log stays short,
// the local page and Ctrl-C stay prompt, and once the server is back the
// operator's restart rolls again on it. Also the program an LTC output feeds
// quitting and coming back while the server stays.
#include <jack/jack.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "midi_test_support.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "common_test_support/jack_server.hpp"
#include "runtime_test_support/jack_audio_tap.hpp"
#include "runtime_test_support/midi_peer.hpp"
#include "runtime_test_support/running_program.hpp"
#include "serve_process_support.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using test_support::RunningProgram;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServerLoss : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
        server_ = std::make_unique<test_support::JackServer>(test_support::JackServer::Options{48000, 1024});
    }

    std::unique_ptr<RunningProgram> start_bridge(const std::string& outputs) {
        return serve_process::start_generate_bridge(config_, authority_.url(), outputs, server_->name(), page_);
    }

    nlohmann::json output_status() { return serve_process::page_output(page_); }
    std::string output_state() { return serve_process::text_of(output_status(), "state"); }
    bool wait_for_state(const std::string& state, std::chrono::milliseconds limit) {
        return eventually([&] { return output_state() == state; }, limit);
    }

    // Kills the server while the bridge rolls and checks what follows; returns the figures.
    struct Figures {
        double fault_s = -1;
        std::size_t error_lines = 0;
        double devices_s = -1;
        double ctrl_c_s = -1;
    };
    Figures kill_mid_roll(RunningProgram& bridge, const std::string& reason) {
        Figures figures;
        EXPECT_TRUE(wait_for_state("rolling", 30s)) << bridge.out() << output_status().dump();
        std::this_thread::sleep_for(1s);
        const std::size_t before = bridge.out().size();
        const auto killed = Clock::now();
        server_->kill_now();
        std::string seen;
        if (eventually([&] { return (seen = output_state()) != "rolling"; }, 10s)) figures.fault_s = seconds_since(killed);
        EXPECT_EQ(seen, "fault") << bridge.out();
        EXPECT_EQ(output_status()["reason"], reason);
        EXPECT_GE(figures.fault_s, 0.0);
        EXPECT_LT(figures.fault_s, 3.0);

        const auto asked = Clock::now();
        const auto devices = serve_process::page_request(page_, "GET", "/api/devices");
        figures.devices_s = seconds_since(asked);
        EXPECT_EQ(devices.status, 200) << devices.body;
        EXPECT_LT(figures.devices_s, 1.0);

        std::this_thread::sleep_for(3s);  // what a flood would fill
        const std::string after = bridge.out().substr(before);
        for (std::size_t at = after.find("MIDI send error on"); at != std::string::npos;
             at = after.find("MIDI send error on", at + 1))
            ++figures.error_lines;
        EXPECT_LE(figures.error_lines, 3U) << after;
        EXPECT_EQ(after.find("device enumeration wedged"), std::string::npos) << after;
        return figures;
    }

    double ctrl_c(RunningProgram& bridge, double limit_s = 5.0) {
        const auto sent = Clock::now();
        bridge.send_signal(SIGINT);
        const auto status = bridge.wait_exit(20s);
        const double took = seconds_since(sent);
        EXPECT_EQ(status, std::optional<int>(0)) << bridge.out() << bridge.err();
        EXPECT_LT(took, limit_s) << bridge.out();
        return took;
    }

    static void report(const char* name, const Figures& figures) {
        std::printf("[figures] %s: fault after %.2f s, %zu send-error lines, /api/devices %.2f s, Ctrl-C %.2f s\n",
                    name, figures.fault_s, figures.error_lines, figures.devices_s, figures.ctrl_c_s);
    }

    std::unique_ptr<test_support::JackServer> server_;
    test_support::AuthorityPeer authority_{serve_process::rolling_start_script(2000)};
    test_support::TempDir dir_;
    std::filesystem::path config_ = dir_.path() / "bridge.toml";
    std::uint16_t page_ = 0;
};

TEST_F(ServerLoss, MtcOnAVirtualPort) {
    auto bridge = start_bridge("[[outputs]]\nkind = \"mtc\"\nvirtual_port = \"RZ TC\"\n");
    auto figures = kill_mid_roll(*bridge, "midi_device_lost");
    EXPECT_NE(bridge->out().find("MIDI send error on RZ TC: MIDI send failed: error sending MIDI to virtual "
                                 "destinations\n"),
              std::string::npos)
        << bridge->out();
    figures.ctrl_c_s = ctrl_c(*bridge);
    report("MTC on a virtual port", figures);
}

TEST_F(ServerLoss, MtcToAnotherClientsPort) {
    test_support::MidiPeer desk("desk");
    desk.command({{"op", "open_in"}, {"port", "in"}});
    auto bridge = start_bridge("[[outputs]]\nkind = \"mtc\"\nport = \"desk:in\"\n");
    ASSERT_TRUE(desk.wait_for_messages(10, 30s)) << bridge->out();
    auto figures = kill_mid_roll(*bridge, "midi_device_lost");
    figures.ctrl_c_s = ctrl_c(*bridge);
    report("MTC to another client's port", figures);
}

TEST_F(ServerLoss, LtcOnTheSystemDevice) {
    auto bridge = start_bridge("[[outputs]]\nkind = \"ltc\"\ndevice = \"system\"\n");
    auto figures = kill_mid_roll(*bridge, "audio_device_lost");
    EXPECT_EQ(bridge->count(" WARN bv_gateway_runtime::audio: LTC output stream error: JACK server shut down"), 1U)
        << bridge->out();
    figures.ctrl_c_s = ctrl_c(*bridge);
    report("LTC on system", figures);
}

// Whether the tap heard a signal in the samples from `from` on.
bool heard_signal(const test_support::JackAudioTap& tap, std::size_t from) {
    const auto samples = tap.samples();
    for (std::size_t i = from; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.1f) return true;
    }
    return false;
}

// Whether the page's device list offers an audio output of this name.
bool listed_as_audio_output(std::uint16_t page, const std::string& name) {
    const auto outputs = serve_process::member(
        nlohmann::json::parse(serve_process::page_request(page, "GET", "/api/devices").body, nullptr, false),
        "audio_outputs");
    if (!outputs.is_array()) return false;
    return std::find(outputs.begin(), outputs.end(), name) != outputs.end();
}

// The program an LTC output feeds quits: a fault within a second, logged,
// and the device list follows; it starts again under its name: attached
// again, rolling, heard, listed. Quitting
// once more, the fault lets the operator restart, and the set-up retried
// until it is back opens the output on it again.
TEST_F(ServerLoss, AnLtcDestinationThatQuitsIsAFaultAndIsAttachedAgainWhenItReturns) {
    constexpr auto kRecording = 60s;
    auto late = std::make_unique<test_support::JackAudioTap>("Late Interface", kRecording);
    auto bridge = start_bridge("[[outputs]]\nkind = \"ltc\"\ndevice = \"Late Interface\"\n");
    ASSERT_TRUE(wait_for_state("rolling", 30s)) << bridge->out() << output_status().dump();
    ASSERT_TRUE(eventually([&] { return heard_signal(*late, 0); }, 10s)) << bridge->out();

    late.reset();
    const auto quit = Clock::now();
    ASSERT_TRUE(wait_for_state("fault", 5s)) << bridge->out() << output_status().dump();
    const double fault_s = seconds_since(quit);
    EXPECT_LT(fault_s, 1.5) << bridge->out();  // about 0.2 s; the rest is room for a loaded machine
    EXPECT_EQ(output_status()["reason"], "audio_device_lost");
    EXPECT_EQ(
        bridge->count(" WARN bv_gateway_runtime::audio: LTC output: Late Interface went away — attaching it "
                      "again when it returns\n"),
        1U)
        << bridge->out();
    EXPECT_TRUE(eventually([&] { return !listed_as_audio_output(page_, "Late Interface"); }, 5s));

    late = std::make_unique<test_support::JackAudioTap>("Late Interface", kRecording);
    const auto returned = Clock::now();
    ASSERT_TRUE(wait_for_state("rolling", 5s)) << bridge->out() << output_status().dump();
    const double attached_s = seconds_since(returned);
    EXPECT_TRUE(
        bridge->wait_for_output("INFO bv_gateway_runtime::audio: LTC output: Late Interface is back — "
                                "attached again\n",
                                1s))
        << bridge->out();
    EXPECT_TRUE(eventually([&] { return heard_signal(*late, 0); }, 5s)) << bridge->out();
    // The page's lists are taken at most about once a second.
    EXPECT_TRUE(eventually([&] { return listed_as_audio_output(page_, "Late Interface"); }, 5s));

    late.reset();
    ASSERT_TRUE(wait_for_state("fault", 5s)) << bridge->out() << output_status().dump();
    const auto restart = serve_process::page_request(page_, "POST", "/api/restart");
    EXPECT_EQ(restart.status, 200) << restart.body;
    ASSERT_TRUE(
        bridge->wait_for_output("session unavailable: no audio device matching 'Late Interface'", 10s))
        << bridge->out();
    late = std::make_unique<test_support::JackAudioTap>("Late Interface", kRecording);
    ASSERT_TRUE(bridge->wait_for_output("LTC output: Late Interface @ ", 15s, 2)) << bridge->out();
    ASSERT_TRUE(wait_for_state("rolling", 30s)) << bridge->out() << output_status().dump();
    EXPECT_TRUE(eventually([&] { return heard_signal(*late, 0); }, 10s)) << bridge->out();
    const double ctrl_c_s = ctrl_c(*bridge);
    std::printf(
        "[figures] LTC destination: fault %.2f s after it quit, rolling %.2f s after it returned, "
        "Ctrl-C %.2f s\n",
        fault_s, attached_s, ctrl_c_s);
}

// The operator's way back: once the server returns, the page's restart opens
// the output on it and MTC flows again; the watcher is back too, so a
// destination that vanishes afterwards is noticed as before.
TEST_F(ServerLoss, AfterTheServerReturnsARestartRollsAgainAndAVanishedDestinationIsNoticed) {
    auto desk = std::make_unique<test_support::MidiPeer>("desk");
    desk->command({{"op", "open_in"}, {"port", "in"}});
    auto bridge = start_bridge("[[outputs]]\nkind = \"mtc\"\nport = \"desk:in\"\n");
    ASSERT_TRUE(wait_for_state("rolling", 30s)) << bridge->out();
    const auto killed = Clock::now();
    server_->kill_now();
    ASSERT_TRUE(wait_for_state("fault", 5s)) << bridge->out();
    const double fault_s = seconds_since(killed);
    desk.reset();
    ASSERT_TRUE(bridge->wait_for_output("MIDI setup watcher lost its connection", 5s)) << bridge->out();

    ASSERT_TRUE(server_->restart()) << server_->log_text();
    desk = std::make_unique<test_support::MidiPeer>("desk");
    desk->command({{"op", "open_in"}, {"port", "in"}});
    // A server started again under a killed one's name can take its client timeout to answer.
    ASSERT_TRUE(bridge->wait_for_output("MIDI setup watcher reconnected", 20s)) << bridge->out();

    const auto restart = serve_process::page_request(page_, "POST", "/api/restart");
    ASSERT_EQ(restart.status, 200) << restart.body;
    ASSERT_TRUE(bridge->wait_for_output("INFO bv_gateway: MIDI output: desk:in @ 30\n", 30s, 2)) << bridge->out();
    ASSERT_TRUE(wait_for_state("rolling", 30s)) << bridge->out() << output_status().dump();
    EXPECT_TRUE(desk->wait_for_messages(10, 10s)) << bridge->out();
    // The watcher took the plain client name again, so the session's client
    // carries a suffix ("-01", or later when other watchers share the server) as before.
    const std::string ports = desk->command({{"op", "ports"}}).dump();
    EXPECT_NE(ports.find("Brenovalt Vudiduri Vodovi-0"), std::string::npos) << ports;
    EXPECT_EQ(ports.find("Brenovalt Vudiduri Vodovi:ra-zizerov-out"), std::string::npos) << ports;

    // The program the bridge feeds quits.
    const auto vanished = Clock::now();
    desk.reset();
    // A server started again under the name of one that was killed sometimes
    // holds its answers for its client timeout (5 s), which no client can shorten.
    EXPECT_TRUE(wait_for_state("fault", 8s)) << bridge->out() << output_status().dump();
    const double vanish_s = seconds_since(vanished);
    const double ctrl_c_s = ctrl_c(*bridge, 15.0);
    std::printf("[figures] restart path: fault after %.2f s; vanish after the restart noticed in %.2f s; "
                "Ctrl-C %.2f s\n",
                fault_s, vanish_s, ctrl_c_s);
}

}  // namespace
