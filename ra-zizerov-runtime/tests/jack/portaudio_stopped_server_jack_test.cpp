// PortAudio on a JACK server that stops answering (SIGSTOP). A start of
// PortAudio afresh held up by the stopped server, which then dies, leaves
// PortAudio as it is and the process running; audio calls say the server
// has gone. A stream opening on the stopped server keeps the audio host to
// itself: callers are told the server is not answering, and once the process
// is ending they wait no longer than the JACK waits then. A stream closed
// while another's close is left behind gives up at once. These tests stop and
// kill servers, so each runs in namespaces with a private /dev/shm.
#include <jack/jack.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/jack_server.hpp"
#include "midi_test_support.hpp"
#include "private_shm.hpp"
#include "runtime_test_support/jack_audio_tap.hpp"

namespace {

using namespace std::chrono_literals;
namespace audio = bv_gateway_runtime::audio;
namespace lifecycle = bv_gateway_runtime::midi::jack_lifecycle;
using brenovalt_mtc::FrameRate;
using Clock = std::chrono::steady_clock;
using test_support::eventually;

constexpr const char* kJackStuck = "the JACK server is not answering";
constexpr const char* kServerGone =
    "the JACK server the audio system used has gone; restart the bridge to use audio devices again";

// The names of the host's devices, or the error of the list.
std::vector<std::string> device_names(audio::AudioHost& host) {
    std::vector<std::string> names;
    const auto devices = host.devices();
    if (!devices) return names;
    for (const auto device : *devices)
        names.push_back(host.name(device).value_or(""));
    return names;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// An LTC output on the server's system device.
common::Result<audio::LtcOutputWorker> ltc_output(audio::AudioHost& host) {
    return audio::LtcOutputWorker::start(host, "system", audio_test::rolling_ltc_engine(FrameRate::Fps30),
                                         std::make_shared<audio_test::SetClock>(), false);
}

class StoppableServer : public testing::Test {
protected:
    void SetUp() override {
        if (!test_support::in_private_shm()) GTEST_SKIP() << "runs only in a private /dev/shm";
        server_ = std::make_unique<test_support::JackServer>(test_support::JackServer::Options{48000, 1024});
    }
    void TearDown() override {
        if (server_ && server_->pid() > 0) ::kill(server_->pid(), SIGCONT);
    }

    std::unique_ptr<test_support::JackServer> server_;
};

TEST_F(StoppableServer, DISABLED_AStartAfreshHeldUpUntilTheServerDiesLeavesTheProcessRunning) {
    const auto host = audio::system_host();
    ASSERT_TRUE(holds(device_names(*host), "system")) << server_->log_text();

    // An audio device comes and goes: the next list starts PortAudio afresh.
    std::optional<test_support::JackAudioTap> recorder;
    lifecycle::run_to_end([&] { recorder.emplace("recorder", 1s); });
    ASSERT_TRUE(eventually([&] { return holds(device_names(*host), "recorder"); }, 10s));
    lifecycle::run_to_end([&] { recorder.reset(); });
    // The host's watch hears of it on a thread of its own, at once.
    std::this_thread::sleep_for(500ms);

    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const auto stuck = host->devices();
    ASSERT_FALSE(stuck) << "no start afresh on the stopped server";
    EXPECT_EQ(stuck.error().message(), kJackStuck);
    ASSERT_GT(lifecycle::left_behind(), 0) << "the start is left behind";

    server_->kill_now();
    ASSERT_TRUE(eventually([] { return lifecycle::left_behind() == 0; }, 20s)) << "the start returns";
    const auto after = host->devices();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), kServerGone);
    EXPECT_FALSE(host->default_device(true).has_value());
}

TEST(PortAudioOnAStoppedServer, AStartAfreshHeldUpUntilTheServerDiesLeavesTheProcessRunning) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm(
        "StoppableServer.DISABLED_AStartAfreshHeldUpUntilTheServerDiesLeavesTheProcessRunning", 120s);
}

// Ctrl-C came first: each wait lasts the shutdown wait. The server stays
// stopped for less than its client timeout (5 s), after which PortAudio's
// open fails and asserts while it cleans up.
TEST_F(StoppableServer, DISABLED_AStreamOpeningOnTheStoppedServerHoldsTheHostUntilTheShutdown) {
    const auto host = audio::system_host();
    ASSERT_TRUE(holds(device_names(*host), "system")) << server_->log_text();

    lifecycle::begin_shutdown();
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const auto worker = ltc_output(*host);
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().one_line(), "the audio device had not started when the bridge began to end");

    // The stream's open, left behind, holds the host.
    const auto asked = Clock::now();
    const auto meanwhile = host->devices();
    const auto waited = Clock::now() - asked;
    ASSERT_FALSE(meanwhile);
    EXPECT_EQ(meanwhile.error().message(), kJackStuck);
    EXPECT_GE(waited, lifecycle::kShutdownWait - 5ms);
    // On a loaded machine; not the 2 s of the wait for the host.
    EXPECT_LT(waited, lifecycle::kShutdownWait + 1s);

    // The open returns once the server runs again, and its worker closes the
    // stream. The server is ended when the test ends: not before the close
    // has returned (PortAudio asserts when the server goes under it). The
    // worker's thread ends once its close returned or was left behind, and
    // the host answers once no close is left behind.
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually(
        [&] { return audio::StreamWorker::threads_running() == 0 && static_cast<bool>(host->devices()); }, 20s));
}

TEST(PortAudioOnAStoppedServer, AStreamOpeningOnTheStoppedServerHoldsTheHostUntilTheShutdown) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm(
        "StoppableServer.DISABLED_AStreamOpeningOnTheStoppedServerHoldsTheHostUntilTheShutdown", 120s);
}

TEST_F(StoppableServer, DISABLED_StreamsClosedBehindACloseLeftBehindGiveUpAtOnce) {
    const auto host = audio::system_host();
    std::vector<std::unique_ptr<audio::LtcOutputWorker>> outputs;
    for (int i = 0; i < 5; ++i) {
        auto worker = ltc_output(*host);
        ASSERT_TRUE(worker) << worker.error().one_line();
        outputs.push_back(std::make_unique<audio::LtcOutputWorker>(std::move(*worker)));
    }

    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    // The first close waits its bound and is left behind, holding the host.
    outputs.front().reset();
    const auto closing = Clock::now();
    outputs.clear();
    const auto closed = Clock::now() - closing;
    // On a loaded machine; not the 4 × 500 ms each close would wait.
    EXPECT_LT(closed, 1s);

    // The closes end once the server runs again; the server is not stopped
    // under them (PortAudio aborts then).
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(host->devices()); }, 20s));
    std::printf(
        "[figures] four streams closed behind a close left behind in %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(closed).count()));
}

TEST(PortAudioOnAStoppedServer, StreamsClosedBehindACloseLeftBehindGiveUpAtOnce) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm(
        "StoppableServer.DISABLED_StreamsClosedBehindACloseLeftBehindGiveUpAtOnce", 120s);
}

}  // namespace
