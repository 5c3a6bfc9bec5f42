// Serve mode with an MTC output on a JACK server that stops running cycles
// for a while (SIGSTOP, then SIGCONT) or goes away while the output waits
// for its start: the output reports the fault while it lasts, no stale
// timecode reaches the port once the server runs again, and the timeline
// rejoins at the position then, a full frame first. These tests stop and
// kill servers, so each runs in namespaces with a private /dev/shm.
#include <jack/jack.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brenovalt_mtc/input.hpp"
#include "brenovalt_mtc/sysex.hpp"
#include "common_test_support/jack_server.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "midi_test_support.hpp"
#include "private_shm.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/jack_midi_probe.hpp"
#include "runtime_test_support/midi_peer.hpp"
#include "runtime_test_support/running_program.hpp"
#include "serve_process_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using test_support::RunningProgram;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bridge in serve mode on the test's own server, with the authority's
// start anchored at `anchor_ms`.
class BridgeOnStoppableServer : public testing::Test {
protected:
    explicit BridgeOnStoppableServer(std::int64_t anchor_ms) : authority_(serve_process::rolling_start_script(anchor_ms)) {}

    void SetUp() override {
        if (!test_support::in_private_shm()) GTEST_SKIP() << "runs only in a private /dev/shm";
        server_ = std::make_unique<test_support::JackServer>(test_support::JackServer::Options{48000, 1024});
    }

    std::unique_ptr<RunningProgram> start_bridge(const std::string& outputs) {
        return serve_process::start_generate_bridge(config_, authority_.url(), outputs, server_->name(), page_);
    }

    // (state, reason) of the output on the local page; empty texts when absent.
    std::pair<std::string, std::string> output_state() {
        const auto output = serve_process::page_output(page_);
        if (!output.is_object()) return {};
        return {serve_process::text_of(output, "state"), serve_process::text_of(output, "reason")};
    }
    // Seconds until the page shows this state and reason, or none within the limit.
    std::optional<double> seconds_until(const std::string& state, const std::string& reason,
                                        std::chrono::milliseconds limit) {
        const auto from = Clock::now();
        if (!eventually([&] { return output_state() == std::pair{state, reason}; }, limit)) return std::nullopt;
        return seconds_since(from);
    }

    // The (state, reason) pairs of every output status the authority received, in order.
    std::vector<std::pair<std::string, std::string>> reported() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& event : authority_.events("frame")) {
            const auto message = nlohmann::json::parse(serve_process::text_of(event, "text"), nullptr, false);
            if (serve_process::text_of(message, "type") != "source_output_status") continue;
            out.emplace_back(serve_process::text_of(message, "state"), serve_process::text_of(message, "reason"));
        }
        return out;
    }
    bool authority_heard(const std::string& state, const std::string& reason, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                const auto all = reported();
                return std::find(all.begin(), all.end(), std::pair{state, reason}) != all.end();
            },
            limit);
    }

    std::unique_ptr<test_support::JackServer> server_;
    test_support::AuthorityPeer authority_;
    test_support::TempDir dir_;
    std::filesystem::path config_ = dir_.path() / "bridge.toml";
    std::uint16_t page_ = 0;
};

// ---------------------------------------------------------------------------
// A server that stops running cycles mid-roll.

class StalledServer : public BridgeOnStoppableServer {
protected:
    StalledServer() : BridgeOnStoppableServer(2000) {}

    // Connects the bridge's virtual source to the probe's input.
    static bool connect_to(jack_client_t* client, const std::string& probe_in) {
        const char** ports = jack_get_ports(client, ":RZ TC$", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
        if (!ports) return false;
        const bool connected = ports[0] && jack_connect(client, ports[0], probe_in.c_str()) == 0;
        jack_free(ports);
        return connected;
    }
};

TEST_F(StalledServer, DISABLED_FaultsWhileItLastsThenRejoinsWithAFullFrameAndNoBurst) {
    auto bridge = start_bridge("[[outputs]]\nkind = \"mtc\"\nvirtual_port = \"RZ TC\"\n");
    test_support::JackMidiProbe probe("stall-probe");
    jack_status_t status{};
    jack_client_t* observer = jack_client_open("stall-observer", JackNoStartServer, &status);
    ASSERT_NE(observer, nullptr);
    ASSERT_TRUE(eventually([&] { return connect_to(observer, probe.in_port()); }, 30s)) << bridge->out();
    jack_client_close(observer);
    ASSERT_TRUE(seconds_until("rolling", "", 30s)) << bridge->out();
    ASSERT_TRUE(eventually([&] { return probe.captured().size() >= 120; }, 10s)) << bridge->out();

    const std::size_t before = probe.captured().size();
    const auto stopped = Clock::now();
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const auto fault_s = seconds_until("fault", "midi_server_stalled", 5s);
    const bool authority_told = authority_heard("fault", "midi_server_stalled", 5s);
    // Hold the server for three seconds in all: 360 quarter frames fall due meanwhile.
    std::this_thread::sleep_for(std::max(0ms, 3000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          Clock::now() - stopped)));
    const auto still = output_state();
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    const double stalled_s = seconds_since(stopped);
    const auto back_s = seconds_until("rolling", "", 5s);
    ASSERT_TRUE(eventually([&] { return probe.captured().size() >= before + 240; }, 10s)) << bridge->out();
    const auto captured = probe.captured();
    const auto cycles = probe.cycles();

    EXPECT_TRUE(fault_s.has_value()) << bridge->out();
    EXPECT_TRUE(authority_told) << bridge->out();
    EXPECT_EQ(still, (std::pair<std::string, std::string>{"fault", "midi_server_stalled"}));
    EXPECT_TRUE(back_s.has_value()) << bridge->out();
    EXPECT_TRUE(authority_heard("rolling", "", 5s)) << bridge->out();

    // When a captured message came, in µs: when the cycle that carried it
    // ran, and its place in it (JACK's own clock lags the time for a while
    // after a stall, while the server runs the cycles it owes).
    const double rate = server_->sample_rate();
    const auto usecs_of = [&cycles, rate](const test_support::JackMidiProbe::Captured& message) -> double {
        const auto cycle = std::find_if(cycles.begin(), cycles.end(), [&](const auto& c) {
            return c.frame == message.frame - message.offset;
        });
        if (cycle == cycles.end()) return -1.0;
        return static_cast<double>(cycle->ran_usecs) + static_cast<double>(message.offset) * 1e6 / rate;
    };

    // No cycle carries more than its share of timecode: a 21 ms cycle holds
    // three quarter frames at 30 fps, one more with a full frame, a few more
    // for a late wake-up of the bridge on a loaded machine; never a burst.
    std::size_t most_in_a_cycle = 0;
    std::size_t busiest_at = 0;
    for (std::size_t i = 0; i < captured.size();) {
        std::size_t j = i;
        while (j < captured.size() && captured[j].cycle == captured[i].cycle)
            ++j;
        if (j - i > most_in_a_cycle) {
            most_in_a_cycle = j - i;
            busiest_at = i;
        }
        i = j;
    }
    // The busiest cycle's messages (offset:size) and how JACK's clock placed
    // the cycles around it, for the failure's message.
    const auto busiest = [&] {
        std::string text = "busiest cycle at message " + std::to_string(busiest_at) + " of " +
                           std::to_string(captured.size()) + " (" + std::to_string(before) + " before the stall):";
        for (std::size_t i = busiest_at; i < busiest_at + most_in_a_cycle; ++i)
            text += " " + std::to_string(captured[i].offset) + ":" + std::to_string(captured[i].bytes.size());
        const auto signed_usecs = [](jack_time_t usecs) { return static_cast<long long>(usecs); };
        const auto frame = captured[busiest_at].frame - captured[busiest_at].offset;
        const auto at = std::find_if(cycles.begin(), cycles.end(), [&](const auto& c) { return c.frame == frame; });
        for (auto k = at - std::min<std::ptrdiff_t>(3, at - cycles.begin()); at != cycles.end() && k <= at; ++k)
            text += "\n  ran " + std::to_string(signed_usecs(k->ran_usecs) - signed_usecs(at->ran_usecs)) +
                    " us from it; JACK's clock: start " +
                    std::to_string(signed_usecs(k->usecs) - signed_usecs(k->ran_usecs)) + " us from the run, span " +
                    std::to_string(signed_usecs(k->next_usecs) - signed_usecs(k->usecs)) + " us";
        return text;
    };
    EXPECT_LE(most_in_a_cycle, 10u) << busiest();

    // The first message after the stall's silence (the first after the
    // server was stopped; a loaded machine may hold up the bridge or the
    // server later too) is a full frame at the position then: the
    // silence's length on from the last timecode before it.
    std::size_t gap_at = 0;
    std::string silences;
    for (std::size_t i = std::max<std::size_t>(before, 1); i < captured.size(); ++i) {
        const double silence = usecs_of(captured[i]) - usecs_of(captured[i - 1]);
        if (silence <= 500'000.0) continue;
        if (gap_at == 0) gap_at = i;
        silences += " " + std::to_string(static_cast<long long>(silence / 1000.0)) + " ms before message " +
                    std::to_string(i) + ",";
    }
    ASSERT_GT(gap_at, 0u) << "no silence found";
    const auto around_the_gap = [&] {
        std::string text = std::to_string(captured.size()) + " messages, " + std::to_string(before) +
                           " before the stall; silences:" + silences + " messages from " + std::to_string(gap_at) +
                           " (size, µs from the first):";
        for (std::size_t i = gap_at; i < std::min(captured.size(), gap_at + 8); ++i)
            text += " " + std::to_string(captured[i].bytes.size()) + "@" +
                    std::to_string(static_cast<long long>(usecs_of(captured[i]) - usecs_of(captured[gap_at])));
        return text;
    };
    const auto full_frame = brenovalt_mtc::sysex::decode_full_frame(captured[gap_at].bytes);
    ASSERT_TRUE(full_frame.has_value()) << "the first after the stall is no full frame: " << around_the_gap() << "\n"
                                        << bridge->out();
    brenovalt_mtc::InputAssembler assembler;
    std::optional<brenovalt_mtc::Timecode> last_before;
    double last_before_usecs = 0.0;
    for (std::size_t i = 0; i < gap_at; ++i) {
        if (captured[i].bytes.size() != 2 || captured[i].bytes[0] != 0xF1) continue;
        if (auto done = assembler.push(captured[i].bytes[1], 0.0)) {
            last_before = done->second;
            last_before_usecs = usecs_of(captured[i]);
        }
    }
    ASSERT_TRUE(last_before.has_value());
    // A sequence's timecode is that of its piece 0; its piece 7 comes 1.75 frames later.
    const double silence_frames = (usecs_of(captured[gap_at]) - last_before_usecs) / (1e6 / 30.0) + 1.75;
    const double moved = static_cast<double>(full_frame->frames_difference(*last_before));
    EXPECT_NEAR(moved, silence_frames, 3.0) << full_frame->to_string() << " after " << last_before->to_string();

    // One stall and one return for each time the server ran no cycle for
    // 400 ms: the one the test made, and any a loaded machine made (its
    // length as the bridge and the probe saw it may differ by a few ms).
    // The output does not flap while the server catches up.
    const auto server_silences = [&cycles](double longer_than_ms) {
        std::size_t found = 0;
        for (std::size_t k = 1; k < cycles.size(); ++k)
            if (static_cast<double>(cycles[k].ran_usecs - cycles[k - 1].ran_usecs) > longer_than_ms * 1000.0) ++found;
        return found;
    };
    const auto stalls = bridge->count("MIDI output RZ TC stalled: its server runs no cycles");
    EXPECT_GE(stalls, std::max<std::size_t>(1, server_silences(450.0))) << bridge->out();
    EXPECT_LE(stalls, server_silences(350.0)) << bridge->out();
    EXPECT_EQ(bridge->count("MIDI output RZ TC runs again after"), stalls) << bridge->out();
    std::printf("[figures] stalled server: fault after %.2f s, rolling again %.2f s after %.2f s of stall, at most "
                "%zu messages in a cycle, full frame %s after %s\n",
                fault_s.value_or(-1), back_s.value_or(-1), stalled_s, most_in_a_cycle,
                full_frame->to_string().c_str(), last_before->to_string().c_str());
}

TEST(ServerStall, AnMtcOutputFaultsWhileItsServerRunsNoCyclesAndRejoinsAfter) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm("StalledServer.DISABLED_FaultsWhileItLastsThenRejoinsWithAFullFrameAndNoBurst",
                                     180s);
}

// An LTC output renders the position at every callback, so it rejoins by
// itself; what it needs is to tell the stall while it lasts.
TEST_F(StalledServer, DISABLED_AnLtcOutputFaultsWhileItLasts) {
    auto bridge = start_bridge("[[outputs]]\nkind = \"ltc\"\ndevice = \"system\"\n");
    ASSERT_TRUE(seconds_until("rolling", "", 30s)) << bridge->out();
    std::this_thread::sleep_for(1s);
    const auto stopped = Clock::now();
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const auto fault_s = seconds_until("fault", "audio_server_stalled", 5s);
    const bool authority_told = authority_heard("fault", "audio_server_stalled", 5s);
    std::this_thread::sleep_for(std::max(0ms, 3000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          Clock::now() - stopped)));
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    const auto back_s = seconds_until("rolling", "", 5s);
    EXPECT_TRUE(fault_s.has_value()) << bridge->out();
    EXPECT_TRUE(authority_told) << bridge->out();
    EXPECT_TRUE(back_s.has_value()) << bridge->out();
    EXPECT_TRUE(bridge->wait_for_output("LTC output system stalled: its server runs no cycles", 1s))
        << bridge->out();
    std::printf("[figures] stalled server, LTC: fault after %.2f s, rolling again %.2f s after the stall\n",
                fault_s.value_or(-1), back_s.value_or(-1));
}

TEST(ServerStall, AnLtcOutputFaultsWhileItsServerRunsNoCycles) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm("StalledServer.DISABLED_AnLtcOutputFaultsWhileItLasts", 180s);
}

// ---------------------------------------------------------------------------
// The server or the destination goes while the output waits for a start
// thirty seconds ahead.

class ArmedOutput : public BridgeOnStoppableServer {
protected:
    ArmedOutput() : BridgeOnStoppableServer(31000) {}
};

TEST_F(ArmedOutput, DISABLED_FaultsAtOnceWhenItsServerGoes) {
    auto bridge = start_bridge("[[outputs]]\nkind = \"mtc\"\nvirtual_port = \"RZ TC\"\n");
    ASSERT_TRUE(seconds_until("armed", "", 20s)) << bridge->out();
    server_->kill_now();
    const auto fault_s = seconds_until("fault", "midi_device_lost", 10s);
    ASSERT_TRUE(fault_s.has_value()) << bridge->out() << output_state().first;
    EXPECT_LT(*fault_s, 3.0);
    EXPECT_TRUE(authority_heard("fault", "midi_device_lost", 5s)) << bridge->out();
    std::printf("[figures] armed output, server killed: fault after %.2f s\n", *fault_s);
}

TEST_F(ArmedOutput, DISABLED_FaultsAtOnceWhenItsDestinationGoes) {
    auto desk = std::make_unique<test_support::MidiPeer>("desk");
    desk->command({{"op", "open_in"}, {"port", "in"}});
    auto bridge = start_bridge("[[outputs]]\nkind = \"mtc\"\nport = \"desk:in\"\n");
    ASSERT_TRUE(seconds_until("armed", "", 20s)) << bridge->out();
    const auto gone = Clock::now();
    desk->kill();
    const auto fault_s = seconds_until("fault", "midi_device_lost", 10s);
    ASSERT_TRUE(fault_s.has_value()) << bridge->out() << output_state().first;
    EXPECT_LT(seconds_since(gone), 5.0);
    EXPECT_TRUE(authority_heard("fault", "midi_device_lost", 5s)) << bridge->out();
    std::printf("[figures] armed output, destination gone: fault after %.2f s\n", *fault_s);
}

TEST(ServerLossWhileArmed, AnArmedMtcOutputFaultsAsSoonAsItsServerGoes) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm("ArmedOutput.DISABLED_FaultsAtOnceWhenItsServerGoes", 120s);
}

TEST(ServerLossWhileArmed, AnArmedMtcOutputFaultsAsSoonAsItsDestinationGoes) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm("ArmedOutput.DISABLED_FaultsAtOnceWhenItsDestinationGoes", 120s);
}

}  // namespace
