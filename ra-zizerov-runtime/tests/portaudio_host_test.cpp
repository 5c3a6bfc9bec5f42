// The PortAudio host starts PortAudio on the JACK lifecycle thread (its JACK
// layer opens a JACK client). A start that waits there behind a JACK call
// the server does not answer fails its caller after the bound of a JACK
// client's open, other callers meanwhile get that error too instead of
// waiting on the host, and once the lifecycle thread returns PortAudio is
// started and used again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "audio/portaudio_host.hpp"
#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common_test_support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace audio = bv_gateway_runtime::audio;
namespace lifecycle = bv_gateway_runtime::midi::jack_lifecycle;
using Clock = std::chrono::steady_clock;

constexpr const char* kJackStuck = "the JACK server is not answering";

void check(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "not so: %s\n", what.c_str());
    std::_Exit(1);
}

void portaudio_behind_a_stalled_jack_call() {
    // No JACK server to find or start: PortAudio runs on ALSA, or on nothing.
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("JACK_DEFAULT_SERVER", "rz-none", 1);

    // A client's open that the server does not answer, for 20 s at most.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stalled{false};
    std::thread opener([&stalled, released] {
        lifecycle::run(
            [&stalled, released] {
                stalled = true;
                released.wait_for(20s);
            },
            60s);
    });
    check(test_support::eventually([&] { return stalled.load(); }, 10s), "the open stalls");

    const auto host = audio::make_portaudio_host();
    std::promise<common::Result<audio::StreamConfig>> other_answer;
    std::thread other([&] {
        std::this_thread::sleep_for(500ms);
        other_answer.set_value(host->default_config(audio::AudioDevice{0}, true));
    });
    const auto asked = Clock::now();
    const auto listed = host->devices();
    const auto waited = Clock::now() - asked;
    check(!listed, "no list while PortAudio cannot start");
    check(listed.error().message() == kJackStuck, "the error says why: " + listed.error().message());
    // The bound of an open, on a loaded machine; not the stalled call's 20 s.
    check(waited >= lifecycle::kOpenWait - 5ms && waited < lifecycle::kOpenWait + 5s, "the open's bound");
    other.join();
    const auto other_got = other_answer.get_future().get();
    check(!other_got && other_got.error().message() == kJackStuck,
          "a caller meanwhile is told why: " + (other_got ? std::string() : other_got.error().message()));

    // Until the lifecycle thread returns, every caller is answered at once.
    const auto asked_again = Clock::now();
    const auto again = host->devices();
    check(!again && again.error().message() == kJackStuck, "no list meanwhile");
    check(Clock::now() - asked_again < 1s, "at once");

    release.set_value();
    opener.join();
    check(test_support::eventually([&] { return static_cast<bool>(host->devices()); }, 20s),
          "PortAudio runs again");
    check(lifecycle::left_behind() == 0, "nothing left behind");
    std::_Exit(0);
}

// In a process of its own: the host and the lifecycle thread are the process's.
TEST(PortAudioHostDeathTest, AStartStuckBehindAStalledJackCallFailsItsCallersWithinBoundsAndIsTakenUpLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(portaudio_behind_a_stalled_jack_call(), testing::ExitedWithCode(0), "");
}

// A stream worker or a call left behind may still use the system host while
// the process ends: the host outlives the static objects' destruction. The
// check runs after it, from an exit handler registered before the host.
std::weak_ptr<audio::AudioHost> seen_host;

void host_outlives_exit() {
    std::atexit([] { std::_Exit(seen_host.expired() ? 1 : 0); });
    seen_host = audio::system_host();
    std::exit(2);
}

TEST(PortAudioHostDeathTest, TheSystemHostOutlivesTheProcessExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(host_outlives_exit(), testing::ExitedWithCode(0), "");
}

}  // namespace
