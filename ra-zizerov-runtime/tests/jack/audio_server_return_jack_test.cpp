// Serve mode rolling LTC on the "system" device and MTC on a virtual port of
// a JACK server that is killed mid-roll and started again under its name,
// round after round: each time the page's device lists show the returned
// server soon after it answers, the operator's restart rolls both outputs on
// it again (the LTC heard and decoded by libltc, the MTC received, by clients
// of the test's own), and no client of the bridge leaves the server waiting
// on it. These tests kill servers, so each runs in namespaces with a private
// /dev/shm.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio_test_support.hpp"
#include "common_test_support/jack_server.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "midi_test_support.hpp"
#include "private_shm.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/jack_audio_tap.hpp"
#include "runtime_test_support/jack_midi_probe.hpp"
#include "runtime_test_support/running_program.hpp"
#include "serve_process_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using test_support::RunningProgram;

constexpr int kRounds = 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client the server finds unfinished at the end of a period: a stuck one
// every period (about 47 times a second here), one held up by a loaded
// machine now and then, each time together with the clients after it in
// the graph (the test's own as much as the bridge's). Lines naming the
// bridge's clients in one server's life, of a few seconds.
constexpr std::size_t kNotFinishedOnALoadedMachine = 40;

std::size_t bridge_clients_not_finished(const std::string& server_log) {
    std::size_t count = 0;
    for (std::size_t at = server_log.find("was not finished"); at != std::string::npos;
         at = server_log.find("was not finished", at + 1)) {
        const auto line = server_log.rfind('\n', at) + 1;
        const std::string_view text = std::string_view(server_log).substr(line, at - line);
        if (text.find("client = ra-zizerov") != std::string::npos ||
            text.find("client = Brenovalt Vudiduri Vodovi") != std::string::npos)
            ++count;
    }
    return count;
}

std::size_t frames_of_the_hour(const std::vector<audio_test::DecodedFrame>& frames) {
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [](const auto& frame) { return frame.timecode.hours == 1; }));
}

class ReturningServer : public testing::Test {
protected:
    void SetUp() override {
        if (!test_support::in_private_shm()) GTEST_SKIP() << "runs only in a private /dev/shm";
        server_ = std::make_unique<test_support::JackServer>(test_support::JackServer::Options{48000, 1024});
    }

    // LTC on "system" and MTC on a virtual port, in one session.
    std::unique_ptr<RunningProgram> start_bridge() {
        constexpr const char* kOutputs =
            "[[outputs]]\nkind = \"ltc\"\ndevice = \"system\"\n[[outputs]]\nkind = \"mtc\"\nvirtual_port = \"RZ TC\"\n";
        return serve_process::start_generate_bridge(config_, authority_.url(), kOutputs, server_->name(), page_);
    }

    std::string output_state() { return serve_process::text_of(serve_process::page_output(page_), "state"); }

    // Whether the page lists the bridge's own virtual MIDI source among the
    // MIDI inputs, as the setup watcher read them.
    bool virtual_source_listed() {
        const auto devices =
            nlohmann::json::parse(serve_process::page_request(page_, "GET", "/api/devices").body, nullptr, false);
        if (!devices.is_object() || !devices["inputs"].is_array()) return false;
        const auto& inputs = devices["inputs"];
        return std::any_of(inputs.begin(), inputs.end(),
                           [](const auto& name) { return name.is_string() && name.template get<std::string>().ends_with(":RZ TC"); });
    }

    bool audio_output_listed(const std::string& name) {
        const auto devices =
            nlohmann::json::parse(serve_process::page_request(page_, "GET", "/api/devices").body, nullptr, false);
        if (!devices.is_object() || !devices["audio_outputs"].is_array()) return false;
        const auto& outputs = devices["audio_outputs"];
        return std::find(outputs.begin(), outputs.end(), name) != outputs.end();
    }

    // What clients of the test's own hear at once from the bridge: the LTC
    // frames of the timeline's hour that libltc decodes from what plays into
    // system:playback_1, and the MIDI messages of its virtual source. They
    // listen until both have enough (a third of a second of each) or 5 s
    // passed, and are closed before the server is killed, so that the test's
    // own JACK library never meets a dead server.
    struct Heard {
        std::size_t ltc_frames = 0;
        std::size_t mtc_messages = 0;
    };
    static constexpr std::size_t kLtcFramesHeard = 10;   // at 30 fps
    static constexpr std::size_t kMtcMessagesHeard = 40;  // 120 quarter frames a second
    static Heard heard() {
        test_support::JackAudioTap ltc_ear("ltc-ear", 6s);
        test_support::JackMidiProbe mtc_ear("mtc-ear");
        std::vector<std::string> feeders;
        if (!eventually([&] { return !(feeders = ltc_ear.connections_of("system:playback_1")).empty(); }, 5s) ||
            !ltc_ear.listen_to(feeders.front()))
            return {};
        if (!eventually([&] { return mtc_ear.listen_to_port_matching(":RZ TC$"); }, 5s)) return {};
        Heard heard;
        eventually(
            [&] {
                heard.ltc_frames =
                    frames_of_the_hour(audio_test::libltc_decode(ltc_ear.samples(), ltc_ear.sample_rate(), 30.0));
                heard.mtc_messages = mtc_ear.captured().size();
                return heard.ltc_frames >= kLtcFramesHeard && heard.mtc_messages >= kMtcMessagesHeard;
            },
            5s, 50ms);
        return heard;
    }

    // Whether the session started by the restart asked for at `asked` (the
    // first: by the bridge's start) opened its output and rolls within 10 s
    // of that. The session stopping meanwhile shows its last state for a
    // moment, as it releases its output.
    bool rolls_again(RunningProgram& bridge, int round, Clock::time_point asked) {
        const auto limit = round == 0 ? 30s : 10s;
        const auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(asked + limit - Clock::now());
        };
        return bridge.wait_for_output("LTC output: system @ ", left(), static_cast<std::size_t>(round) + 1) &&
               eventually([&] { return output_state() == "rolling"; }, left());
    }

    // What the server logged after the first second of its life so far.
    [[nodiscard]] std::string log_after_first_second() {
        const std::size_t mark = server_log_mark_.get();
        const std::string text = server_->log_text();
        return text.size() > mark ? text.substr(mark) : "";
    }
    // Marks where the server's log stands a second from now, while the round goes on.
    void mark_server_log_in_a_second() {
        server_log_mark_ = std::async(std::launch::async, [this] {
            std::this_thread::sleep_for(1s);
            return server_->log_text().size();
        });
    }

    std::unique_ptr<test_support::JackServer> server_;
    test_support::AuthorityPeer authority_{serve_process::rolling_start_script(2000)};
    test_support::TempDir dir_;
    std::filesystem::path config_ = dir_.path() / "bridge.toml";
    std::uint16_t page_ = 0;
    std::future<std::size_t> server_log_mark_;
};

TEST_F(ReturningServer, DISABLED_LtcAndMtcRollAgainAfterEveryReturnAndRestart) {
    mark_server_log_in_a_second();
    auto bridge = start_bridge();
    std::vector<double> rolling_s;
    std::vector<double> listed_s;
    auto asked = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(rolls_again(*bridge, round, asked)) << output_state() << "\n" << bridge->out();
        rolling_s.push_back(seconds_since(asked));

        EXPECT_TRUE(audio_output_listed("system"))
            << serve_process::page_request(page_, "GET", "/api/devices").body << "\n" << bridge->out();
        // The MIDI lists follow the returned server too (read at most once a second).
        EXPECT_TRUE(eventually([&] { return virtual_source_listed(); }, 3s))
            << serve_process::page_request(page_, "GET", "/api/devices").body << "\n" << bridge->out();
        // The timeline rolls from 01:00:00:00.
        const Heard both = heard();
        ASSERT_GE(both.ltc_frames, kLtcFramesHeard) << bridge->out();
        EXPECT_GE(both.mtc_messages, kMtcMessagesHeard) << bridge->out();
        const std::string logged = log_after_first_second();
        EXPECT_LE(bridge_clients_not_finished(logged), kNotFinishedOnALoadedMachine) << logged;

        server_->kill_now();
        ASSERT_TRUE(eventually([&] { return output_state() == "fault"; }, 5s)) << bridge->out();
        ASSERT_TRUE(eventually([&] { return !audio_output_listed("system"); }, 5s)) << bridge->out();
        ASSERT_TRUE(server_->restart()) << server_->log_text();
        const auto returned = Clock::now();
        ASSERT_TRUE(eventually([&] { return audio_output_listed("system"); }, 10s)) << bridge->out();
        listed_s.push_back(seconds_since(returned));
        mark_server_log_in_a_second();
        asked = Clock::now();
        ASSERT_EQ(serve_process::page_request(page_, "POST", "/api/restart").status, 200);
    }
    ASSERT_TRUE(rolls_again(*bridge, kRounds, asked)) << bridge->out();
    rolling_s.push_back(seconds_since(asked));

    const auto sent = Clock::now();
    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(20s), std::optional<int>(0)) << bridge->out() << bridge->err();
    const double ctrl_c_s = seconds_since(sent);
    EXPECT_LT(ctrl_c_s, 5.0);
    EXPECT_EQ(bridge->out().find("left behind"), std::string::npos) << bridge->out();

    // "System" is listed again within a second of the server's answer; a
    // loaded machine may take a little longer.
    EXPECT_LT(*std::max_element(listed_s.begin(), listed_s.end()), 3.0);
    std::string figures;
    for (std::size_t i = 0; i < listed_s.size(); ++i)
        figures += fmt::format(" {:.2f}/{:.2f}", listed_s[i], rolling_s[i + 1]);
    std::printf("[figures] %d returns, seconds to the listing / to rolling after the restart:%s; Ctrl-C %.2f s\n",
                kRounds, figures.c_str(), ctrl_c_s);
}

// A restart while the server is away fails the set-up, saying why, and the
// set-up retried every few seconds rolls both outputs once the server is
// back, with no other restart: nothing of the failed set-up stays stuck.
TEST_F(ReturningServer, DISABLED_ASetUpThatFailedWhileTheServerWasAwayRollsOnceItReturns) {
    auto bridge = start_bridge();
    ASSERT_TRUE(rolls_again(*bridge, 0, Clock::now())) << output_state() << "\n" << bridge->out();
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server_->kill_now();
        ASSERT_TRUE(eventually([&] { return output_state() == "fault"; }, 5s)) << bridge->out();
        ASSERT_EQ(serve_process::page_request(page_, "POST", "/api/restart").status, 200);
        ASSERT_TRUE(bridge->wait_for_output("session unavailable: no JACK server answers", 10s, round))
            << bridge->out();

        ASSERT_TRUE(server_->restart()) << server_->log_text();
        // The next retry comes at most 5 s after the failure.
        ASSERT_TRUE(bridge->wait_for_output("LTC output: system @ ", 10s, round + 1)) << bridge->out();
        ASSERT_TRUE(eventually([&] { return output_state() == "rolling"; }, 5s))
            << output_state() << "\n" << bridge->out();
        const Heard both = heard();
        EXPECT_GE(both.ltc_frames, kLtcFramesHeard) << bridge->out();
        EXPECT_GE(both.mtc_messages, kMtcMessagesHeard) << bridge->out();
    }
    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(20s), std::optional<int>(0)) << bridge->out() << bridge->err();
}

TEST(ServerReturn, ASetUpThatFailedWhileTheServerWasAwayRollsOnceItReturns) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm("ReturningServer.DISABLED_ASetUpThatFailedWhileTheServerWasAwayRollsOnceItReturns",
                                     120s);
}

TEST(ServerReturn, LtcAndMtcRollAgainAfterEveryReturnAndRestart) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm("ReturningServer.DISABLED_LtcAndMtcRollAgainAfterEveryReturnAndRestart", 600s);
}

}  // namespace
