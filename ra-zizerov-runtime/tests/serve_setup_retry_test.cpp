// A bridge whose session can never be set up (its LTC output names an audio
// device that does not exist) on the synchronised clock: every attempt starts
// the clock and stops it again while its connect race is in flight. The
// bridge retries for as long as it runs and keeps answering its page.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "serve_process_support.hpp"
#include "runtime_test_support/running_program.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::RunningProgram;

// Set-up attempts beyond the first; each is asked for from the page, which
// ends the supervisor's retry wait at once.
constexpr int kRetries = 64;

TEST(ServeSetupRetry, AFailingSetUpIsRetriedWithoutEndingTheBridge) {
    test_support::TempDir dir;
    const auto port = serve_process::free_tcp_port();
    const auto config = dir.path() / "bridge.toml";
    serve_process::write_text(config,
                              "mode = \"generate\"\n"
                              "[authority]\nurl = \"ws://127.0.0.1:9/a\"\ntoken = \"t\"\ndisplay_id = "
                              "\"d1\"\nconnector_id = \"c1\"\n"
                              "[[outputs]]\nkind = \"ltc\"\ndevice = \"No Such Device rz\"\n" +
                                  serve_process::page_section(port));
    RunningProgram bridge(RZ_PROGRAM, {"--config", config.string()},
                          serve_process::private_environment(dir.path()));
    ASSERT_TRUE(bridge.wait_for_output("session unavailable: ", 30s)) << bridge.out();
    // Where no JACK server answers and MIDI runs on JACK, no audio device is offered at all.
    ASSERT_TRUE(bridge.out().find("no audio device matching 'No Such Device rz'") != std::string::npos ||
                bridge.out().find("session unavailable: no JACK server answers") != std::string::npos)
        << bridge.out();

    const std::string restart = "-X POST " + serve_process::page_url(port, "/api/restart");
    for (int retry = 1; retry <= kRetries; ++retry) {
        SCOPED_TRACE("retry " + std::to_string(retry));
        const auto asked = web_test::curl(restart);
        ASSERT_EQ(asked.status, 200) << asked.body << bridge.err();
        ASSERT_TRUE(bridge.wait_for_output("session unavailable: ", 20s, static_cast<std::size_t>(retry) + 1))
            << bridge.err();
        ASSERT_EQ(serve_process::get_state(port).status, 200) << bridge.err();
    }

    // The stopped clocks wind down after the last attempt too.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(serve_process::get_state(port).status, 200) << bridge.err();
    for (int attempt = 0; attempt < 5; ++attempt) {
        bridge.send_signal(SIGINT);
        if (bridge.wait_for_output("shutdown requested", 3s)) break;
    }
    EXPECT_EQ(bridge.wait_exit(20s), std::optional<int>(0)) << bridge.err();
    EXPECT_EQ(bridge.exit_signal(), 0);
}

}  // namespace
