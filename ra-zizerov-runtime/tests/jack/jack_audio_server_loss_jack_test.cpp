// The JACK audio host on a server that dies or stops answering. A stream
// whose server died is given up at once and never waited on, and a server
// started again under its name is listed and serves new streams, round after
// round. A stream opening on a stopped server fails within the bound of a
// client's open (sooner once the process is ending), nothing waits on the
// server meanwhile, and once it has died and returned nothing is left stuck.
// Streams closed while the server is stopped wait for the first close only.
// These tests stop and kill servers, so each runs in namespaces with a
// private /dev/shm.
#include <jack/jack.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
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

constexpr const char* kNoServer = "no JACK server answers";
constexpr const char* kNotAnswering = "the JACK server is not answering";

// The names of the host's devices; none when it cannot list them.
std::vector<std::string> device_names(audio::AudioHost& host) {
    std::vector<std::string> names;
    const auto devices = host.devices();
    if (!devices) return names;
    for (const auto device : *devices)
        names.push_back(host.name(device).value_or(""));
    return names;
}

bool lists_system(audio::AudioHost& host) {
    const auto names = device_names(host);
    return std::find(names.begin(), names.end(), "system") != names.end();
}

// An LTC output on the server's system device, counted in `down` while its
// stream has failed.
common::Result<audio::LtcOutputWorker> ltc_output(audio::AudioHost& host, audio::DownCount down = nullptr) {
    return audio::LtcOutputWorker::start_leg(host, "system", audio_test::rolling_ltc_engine(FrameRate::Fps30, 0, "system"),
                                             std::make_shared<bv_gateway_runtime::ManualClock>(1000.0), false,
                                             std::move(down));
}

// Whether a client of the test's own hears a signal played into
// system:playback_1 within a few seconds. The client lives in this process,
// so it is opened and closed where the host's are.
bool heard_on_system() {
    std::optional<test_support::JackAudioTap> ear;
    lifecycle::run_to_end([&ear] { ear.emplace("ear", std::chrono::seconds(10)); });
    if (!ear) return false;
    std::vector<std::string> feeders;
    const bool heard =
        eventually([&] { return !(feeders = ear->connections_of("system:playback_1")).empty(); }, 5s) &&
        ear->listen_to(feeders.front()) && eventually(
                                               [&] {
                                                   const auto samples = ear->samples();
                                                   return std::any_of(samples.begin(), samples.end(),
                                                                      [](float s) { return std::fabs(s) > 0.1f; });
                                               },
                                               5s);
    lifecycle::run_to_end([&ear] { ear.reset(); });
    return heard;
}

class ServerOfTheTest : public testing::Test {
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

TEST_F(ServerOfTheTest, DISABLED_AStreamWhoseServerDiesIsGivenUpAndTheReturnedServerServesAgain) {
    const auto host = audio::system_host();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Listed again about a second after the server answers.
        ASSERT_TRUE(eventually([&] { return lists_system(*host); }, 5s)) << server_->log_text();
        auto down = std::make_shared<std::atomic<std::uint32_t>>(0);
        std::optional<common::Result<audio::LtcOutputWorker>> output = ltc_output(*host, down);
        ASSERT_TRUE(*output) << output->error().one_line();
        ASSERT_TRUE(heard_on_system());

        server_->kill_now();
        EXPECT_TRUE(eventually([&] { return down->load() == 1; }, 2s)) << "the stream is given up";
        EXPECT_TRUE(eventually(
            [&] {
                const auto devices = host->devices();
                return !devices && devices.error().message() == kNoServer;
            },
            2s));
        const auto dropping = Clock::now();
        output.reset();
        EXPECT_LT(Clock::now() - dropping, 1s) << "a stream of a dead server is not waited on";
        ASSERT_TRUE(server_->restart()) << server_->log_text();
    }
    ASSERT_TRUE(eventually([&] { return lists_system(*host); }, 5s));
    EXPECT_EQ(lifecycle::left_behind(), 0);
}

TEST(JackAudioOnAServerThatDies, AStreamWhoseServerDiesIsGivenUpAndTheReturnedServerServesAgain) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm(
        "ServerOfTheTest.DISABLED_AStreamWhoseServerDiesIsGivenUpAndTheReturnedServerServesAgain", 180s);
}

TEST_F(ServerOfTheTest, DISABLED_AnOpenHeldUpByAStoppedServerThatThenDiesLeavesNothingStuck) {
    const auto host = audio::system_host();
    ASSERT_TRUE(lists_system(*host)) << server_->log_text();

    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    std::optional<common::Result<audio::LtcOutputWorker>> opening;
    std::thread opener([&] { opening.emplace(ltc_output(*host)); });
    std::this_thread::sleep_for(500ms);
    // Its client's open waits on the server; a list waits its turn no longer
    // than an open's bound (on a loaded machine).
    const auto asked = Clock::now();
    const auto meanwhile = host->devices();
    EXPECT_LT(Clock::now() - asked, lifecycle::kOpenWait + 1s);
    ASSERT_FALSE(meanwhile);
    EXPECT_EQ(meanwhile.error().message(), kNotAnswering);
    opener.join();
    ASSERT_TRUE(opening && !*opening) << "no stream on a stopped server";

    server_->kill_now();
    EXPECT_TRUE(eventually([] { return lifecycle::left_behind() == 0; }, 20s)) << "the open returns";
    ASSERT_TRUE(server_->restart()) << server_->log_text();
    ASSERT_TRUE(eventually([&] { return lists_system(*host); }, 5s));
    auto output = ltc_output(*host);
    ASSERT_TRUE(output) << output.error().one_line();
    EXPECT_TRUE(heard_on_system());
}

TEST(JackAudioOnAServerThatDies, AnOpenHeldUpByAStoppedServerThatThenDiesLeavesNothingStuck) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm(
        "ServerOfTheTest.DISABLED_AnOpenHeldUpByAStoppedServerThatThenDiesLeavesNothingStuck", 120s);
}

// Ctrl-C came first: the open is given up within the shutdown wait.
TEST_F(ServerOfTheTest, DISABLED_AStreamOpeningOnTheStoppedServerAfterCtrlCGivesUpWithinTheShutdownWait) {
    const auto host = audio::system_host();
    ASSERT_TRUE(lists_system(*host)) << server_->log_text();

    lifecycle::begin_shutdown();
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const auto asked = Clock::now();
    const auto worker = ltc_output(*host);
    const auto waited = Clock::now() - asked;
    ASSERT_FALSE(worker);
    // Whichever wait gave up first: the stream's start, or its client's open.
    const std::string why = worker.error().one_line();
    EXPECT_TRUE(why == "the audio device had not started when the bridge began to end" ||
                why == "LTC output stream: the JACK server is not answering")
        << why;
    // On a loaded machine; not the 3 s of an open's own bound.
    EXPECT_LT(waited, lifecycle::kShutdownWait + 1s);
    const auto meanwhile = host->devices();
    ASSERT_FALSE(meanwhile);
    EXPECT_EQ(meanwhile.error().message(), kNotAnswering);

    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return lists_system(*host); }, 20s));
}

TEST(JackAudioOnAStoppedServer, AStreamOpeningAfterCtrlCGivesUpWithinTheShutdownWait) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm(
        "ServerOfTheTest.DISABLED_AStreamOpeningOnTheStoppedServerAfterCtrlCGivesUpWithinTheShutdownWait", 120s);
}

TEST_F(ServerOfTheTest, DISABLED_StreamsClosedWhileTheServerIsStoppedWaitForTheFirstCloseOnly) {
    const auto host = audio::system_host();
    std::vector<std::unique_ptr<audio::LtcOutputWorker>> outputs;
    for (int i = 0; i < 5; ++i) {
        auto worker = ltc_output(*host);
        ASSERT_TRUE(worker) << worker.error().one_line();
        outputs.push_back(std::make_unique<audio::LtcOutputWorker>(std::move(*worker)));
    }

    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const auto closing = Clock::now();
    outputs.front().reset();
    const auto first = Clock::now() - closing;
    outputs.clear();
    const auto all = Clock::now() - closing;
    EXPECT_GE(first, lifecycle::kStopWait - 5ms);
    // On a loaded machine; not the 5 × 500 ms each close would wait.
    EXPECT_LT(all, first + 1s);

    // The closes end once the server runs again, and new streams open.
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([] { return lifecycle::left_behind() == 0; }, 20s));
    auto output = ltc_output(*host);
    ASSERT_TRUE(output) << output.error().one_line();
    EXPECT_TRUE(heard_on_system());
    std::printf("[figures] the first close on a stopped server waited %lld ms, all five %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(all).count()));
}

TEST(JackAudioOnAStoppedServer, StreamsClosedWhileTheServerIsStoppedWaitForTheFirstCloseOnly) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::run_in_private_shm(
        "ServerOfTheTest.DISABLED_StreamsClosedWhileTheServerIsStoppedWaitForTheFirstCloseOnly", 120s);
}

}  // namespace
