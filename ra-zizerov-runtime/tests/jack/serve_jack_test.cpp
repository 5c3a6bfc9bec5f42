/*
 * Runs the real program as a child process on a private JACK server and checks it from outside: by
 * its log lines, its local page, the generation file beside its configuration and the ports other
 * JACK clients can see. Each test starts the program, waits for a log line that shows a session's
 * state, acts on it, then sends SIGINT and expects exit status 0. The log is the main clock of the
 * tests, since a counted line tells how many sessions have come so far. The server and the
 * observing client are shared by the whole suite, so a program must be gone before the next test
 * counts ports.
 */
#include <jack/jack.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "midi/platform_layers.hpp"
#include "midi_test_support.hpp"
#include "program_on_jack_suite.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "common_test_support/jack_server.hpp"
#include "runtime_test_support/midi_peer.hpp"
#include "runtime_test_support/running_program.hpp"
#include "serve_process_support.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::RunningProgram;

// A file that cannot be opened reads as an empty string, so a generation file not yet written
// fails a comparison with "1" instead of throwing.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts what is in a /proc directory while the process it describes keeps changing it. Errors end
// the walk instead of throwing, and a directory that is gone counts as 0.
std::size_t entries(const std::filesystem::path& directory) {
    std::size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(directory, ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

// Serve mode on a private JACK server, with a manual clock and an authority
// address that refuses connections: the sessions set up, run and retry.
class ServeOnJack : public test_support::ProgramOnJackSuite<ServeOnJack> {
public:
    // Public because the base class, which is no friend of this one, reads it when it opens the
    // observer.
    static constexpr const char* kObserverName = "serve-observer";

protected:
    // Port 0 lets the system pick the page's port, so tests that need it read it from the log. The
    // extra text lands after the [web] section and must therefore open a table of its own; a bare
    // key would become part of [web].
    std::unique_ptr<RunningProgram> start(const std::string& extra_config) {
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before the program starts.
        std::ofstream(config_)
            << "mode = \"generate\"\n"
               "[authority]\nurl = \"ws://127.0.0.1:9\"\ndisplay_id = \"d\"\ntoken = \"t\"\n"
               "[bvtime]\nmanual_clock = true\n"
               "[web]\nbind = \"127.0.0.1\"\nport = 0\n"
            << extra_config;
        return std::make_unique<RunningProgram>(RZ_PROGRAM, std::vector<std::string>{"--config", config_.string()},
                                                serve_process::jack_environment(dir_.path(), server_->name()));
    }

    // Full JACK names are "client:port"; a suffix that begins with the colon matches the exact
    // port name under any client name. Needs the suite's observer to be open.
    static std::vector<std::string> ports_named(const std::string& suffix) {
        std::vector<std::string> found;
        const char** ports = jack_get_ports(observer_, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
        for (const char** port = ports; port && *port; ++port) {
            if (std::string(*port).ends_with(suffix)) found.emplace_back(*port);
        }
        // JACK returns null instead of an empty list when nothing matches, and a list it does
        // return belongs to the caller.
        if (ports) jack_free(ports);
        return found;
    }

    test_support::TempDir dir_;
    // Both paths are built from dir_, which must stay declared before them.
    std::filesystem::path config_ = dir_.path() / "bridge.toml";
    std::filesystem::path generation_ = dir_.path() / "bridge.generation";
};

TEST_F(ServeOnJack, DefaultVirtualOutputRestartsOnRequestWithoutLeavingAnythingBehind) {
    auto bridge = start("");
    ASSERT_TRUE(bridge->wait_for_output("INFO bv_gateway: MIDI output: Brenovalt TC @ 30\n", 30s))
        << bridge->out() << bridge->err();
    // The log is the program's own word; the observer confirms that the port really exists, with
    // some time allowed for it to show up.
    EXPECT_TRUE(eventually([] { return ports_named(":Brenovalt TC").size() == 1; }, 10s));
    EXPECT_EQ(read_text(generation_), "1");
    EXPECT_NE(bridge->out().find(" WARN bv_gateway: running on the LOCAL clock (bvtime.manual_clock)"),
              std::string::npos);
    const auto port = serve_process::announced_page_port(bridge->out());
    ASSERT_TRUE(port) << bridge->out();

    // The argument is the total number of output lines since the start, not the number of
    // restarts: the first session logged one, so the first restart waits for 2.
    const auto restart = [&](std::size_t sessions) {
        const auto reply = serve_process::page_request(*port, "POST", "/api/restart");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return bridge->wait_for_output("MIDI output: Brenovalt TC @ 30", 30s, sessions);
    };
    ASSERT_TRUE(restart(2)) << bridge->out();
    EXPECT_EQ(bridge->count("INFO bv_gateway: stopping session for restart/shutdown"), 1U);
    EXPECT_EQ(read_text(generation_), "2");

    const auto fd_dir = std::filesystem::path("/proc") / std::to_string(bridge->pid()) / "fd";
    const auto task_dir = std::filesystem::path("/proc") / std::to_string(bridge->pid()) / "task";
    // The baseline is taken in the second session, so that whatever the first restart sets up once
    // for the process does not count as a leak.
    const std::size_t fds = entries(fd_dir);
    const std::size_t threads = entries(task_dir);
    constexpr std::size_t kRestarts = 50;
    // Session 2 is already running, so this loop makes 48 more restarts and ends with session 50,
    // which is also the generation expected below.
    for (std::size_t i = 3; i <= kRestarts; ++i)
        ASSERT_TRUE(restart(i)) << "restart " << i << "\n" << bridge->out();
    EXPECT_EQ(read_text(generation_), std::to_string(kRestarts));
    // The last session's threads and descriptors may still be on their way
    // out when its successor reports its output.
    EXPECT_TRUE(eventually([&] { return entries(task_dir) <= threads; }, 10s))
        << entries(task_dir) << " threads, " << threads << " before";
    EXPECT_TRUE(eventually([&] { return entries(fd_dir) <= fds; }, 10s))
        << entries(fd_dir) << " descriptors, " << fds << " before";
    // A port left by any of the earlier sessions would make this more than one.
    EXPECT_EQ(ports_named(":Brenovalt TC").size(), 1U);
    EXPECT_EQ(bridge->count("session unavailable"), 0U) << bridge->out();

    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(30s), std::optional<int>(0)) << bridge->err();
    // 49 restarts each stopped a session and the SIGINT stopped the last one, which makes 50.
    EXPECT_EQ(bridge->count("stopping session for restart/shutdown"), kRestarts);
    EXPECT_TRUE(eventually([] { return ports_named(":Brenovalt TC").empty(); }, 10s));
}

// A session that fails to open its output still uses up a generation: the first attempt leaves 1
// in the file and the retry 2.
TEST_F(ServeOnJack, MissingPortIsRetriedWithARisingGeneration) {
    auto bridge = start("[[outputs]]\nkind = \"mtc\"\nport = \"No Such Desk\"\n");
    ASSERT_TRUE(bridge->wait_for_output("WARN bv_gateway: session unavailable: ", 30s))
        << bridge->out() << bridge->err();
    EXPECT_EQ(read_text(generation_), "1");
    ASSERT_TRUE(bridge->wait_for_output("WARN bv_gateway: session unavailable: ", 20s, 2)) << bridge->out();
    EXPECT_EQ(read_text(generation_), "2");
    EXPECT_EQ(bridge->count("MIDI output:"), 0U);
    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(30s), std::optional<int>(0)) << bridge->err();
}

// A consume configuration that names both inputs (the MIDI one blank, so
// that it passes validation) opens only the LTC input.
TEST_F(ServeOnJack, ConsumeWithBothInputsOpensOnlyTheLtcInput) {
    std::ofstream(config_) << "mode = \"consume\"\n"
                              "[authority]\nurl = \"ws://127.0.0.1:9\"\ndisplay_id = \"d\"\ntoken = \"t\"\n"
                              "[bvtime]\nmanual_clock = true\n"
                              "[midi]\nmidi_in = \" \"\n"
                              "[audio]\ninput_device = \"system\"\n"
                              "[web]\nenabled = false\n";
    RunningProgram bridge(RZ_PROGRAM, {"--config", config_.string()},
                          serve_process::jack_environment(dir_.path(), server_->name()));
    ASSERT_TRUE(bridge.wait_for_output("INFO bv_gateway: LTC input: system\n", 30s))
        << bridge.out() << bridge.err();
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait_exit(30s), std::optional<int>(0)) << bridge.err();
    // Counted after the exit, so an input opened late in the run would show here as well.
    EXPECT_EQ(bridge.count("MIDI input:"), 0U);
    EXPECT_EQ(bridge.count("session unavailable"), 0U) << bridge.out();
    EXPECT_EQ(bridge.count("stopping session for restart/shutdown"), 1U);
}

// An audio device that appears after start-up: the session that waits for it
// finds it at its next retry, and the device list shows it.
TEST_F(ServeOnJack, AnAudioDeviceThatAppearsLaterIsFoundAtTheNextRetry) {
    auto bridge = start("[[outputs]]\nkind = \"ltc\"\ndevice = \"late-desk\"\n");
    ASSERT_TRUE(bridge->wait_for_output(
        "WARN bv_gateway: session unavailable: no audio device matching 'late-desk'\n", 30s))
        << bridge->out() << bridge->err();
    const auto port = serve_process::announced_page_port(bridge->out());
    ASSERT_TRUE(port) << bridge->out();

    // A client with a playback and a capture port, as an audio interface's would have.
    jack_status_t status{};
    jack_client_t* desk = jack_client_open("late-desk", JackNoStartServer, &status);
    ASSERT_NE(desk, nullptr);
    ASSERT_NE(jack_port_register(desk, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0), nullptr);
    ASSERT_NE(jack_port_register(desk, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), nullptr);
    // The ports are registered before the client goes active, so it joins the graph with both of
    // them in place.
    ASSERT_EQ(jack_activate(desk), 0);
    const auto appeared = std::chrono::steady_clock::now();
    // The retry comes 5 s after the failure at the latest.
    EXPECT_TRUE(bridge->wait_for_output("INFO bv_gateway_runtime::audio: LTC output: late-desk @ ", 12s))
        << bridge->out();
    const double found_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - appeared).count();
    EXPECT_LT(found_s, 12.0);
    // Both counts being equal means that no session failed for any other reason, such as a device
    // found but not opened.
    EXPECT_EQ(bridge->count("session unavailable"), bridge->count("session unavailable: no audio device"));

    const auto devices = serve_process::page_request(*port, "GET", "/api/devices");
    // With exceptions off, a reply that is not JSON gives a discarded value, which the next check
    // reports together with the reply's text.
    const auto body = nlohmann::json::parse(devices.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << devices.status << " " << devices.body;
    const auto outputs = serve_process::member(body, "audio_outputs");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "late-desk"), outputs.end()) << devices.body;

    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(30s), std::optional<int>(0)) << bridge->err();
    // Closed only after the program has exited, so its output does not lose the device while it is
    // still running.
    jack_client_close(desk);
}

// The run command against the test authority: a commanded start rolls MTC
// that an independent listener hears from the commanded position on.
TEST_F(ServeOnJack, RunCommandRollsACommandedStart) {
    // The manual clock starts at 0 ms with the command; the cue at 10 s leaves
    // the listener time to connect first.
    const nlohmann::json start = {
        {"type", "output_timeline_start"},
        {"schema", 1},
        {"display_id", "d"},
        {"output_seq", 1},
        {"output",
         {{"output_id", "show"}, {"kind", "mtc"}, {"frame_rate", "30"}, {"output_class", "general"}}},
        {"anchor",
         {{"timeline_id", "tl"},
          {"timeline_kind", "item_relative"},
          {"brenovalt_reference_time_ms", 10000},
          {"timeline_position_ms", 3600000},
          {"timeline_rate", 1.0},
          {"state", "playing"}}},
        {"preroll_ms", 1000}};
    // The anchor puts position 3600000 ms (01:00:00:00) at 10000 ms on the clock. At rate 1.0 a
    // pre-roll of 1000 ms then begins at 9000 ms, at position 3599000 ms, which is 00:59:59:00.
    nlohmann::json send_start = {{"after_frames", 1}, {"delay_s", 1.0}, {"send", start.dump()}};
    nlohmann::json plan = {{"actions", nlohmann::json::array({send_start})}};
    nlohmann::json script = {{"connections", nlohmann::json::array({plan})}};
    test_support::AuthorityPeer authority(script);
    // The first two variables tie the program to the suite's server and keep JACK from starting
    // another. NO_COLOR keeps the log plain, so that the strings waited for match.
    const std::map<std::string, std::string> environment = {{"JACK_DEFAULT_SERVER", server_->name()},
                                                            {"JACK_NO_START_SERVER", "1"},
                                                            {"NO_COLOR", "1"},
                                                            {"HOME", (dir_.path() / "home").string()}};
    RunningProgram bridge(
        RZ_PROGRAM, {"run", "--url", authority.url(), "--token", "t", "--display-id", "d", "--manual-clock"},
        environment);
    ASSERT_TRUE(bridge.wait_for_output("INFO bv_gateway: MIDI output: Brenovalt TC\n", 30s)) << bridge.out();
    test_support::MidiPeer listener("run-listener");
    std::string published;
    ASSERT_TRUE(eventually(
        [&] {
            const nlohmann::json ports = listener.command({{"op", "ports"}});
            for (const auto& name : ports.at("sources"))
                if (name.get<std::string>().ends_with(":Brenovalt TC")) published = name;
            return !published.empty();
        },
        10s))
        << bridge.out() << bridge.err() << listener.command({{"op", "ports"}}).dump();
    // Listening has to begin before the clock reaches 9 s, or the full frame that opens the
    // pre-roll is missed.
    ASSERT_EQ(listener.command({{"op", "listen"}, {"source", published}}).at("event"), "ready");
    // One second of pre-roll and two of roll: 360 quarter frames.
    ASSERT_TRUE(listener.wait_for_messages(400, 40s)) << bridge.out();
    // At 120 quarter frames a second, 400 messages take about 3.3 s: one second of pre-roll and
    // over two of roll, enough for the last check below.
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait_exit(30s), std::optional<int>(0)) << bridge.err();
    EXPECT_EQ(bridge.count("shutdown requested"), 1U);

    using Bytes = std::vector<std::uint8_t>;
    std::optional<Bytes> full_frame;
    std::vector<long> timecodes;  // frames since midnight at 30 fps, from whole quarter-frame cycles
    int nibbles[8] = {};
    int expected_piece = 0;
    Bytes previous;
    for (const auto& message : listener.messages()) {
        // Compares with the message before and stores this one in a single step. Genuine
        // neighbouring quarter frames differ in their piece number, so equal ones are a repeat.
        const auto bytes = message.at("bytes").get<Bytes>();
        // A late client of the dummy backend may get its last buffer twice.
        if (bytes == std::exchange(previous, bytes)) continue;
        if (bytes.size() == 10 && bytes[0] == 0xF0) {
            if (!full_frame) full_frame = bytes;
            // A full frame sets a new position, so a cycle begun before it must not be completed
            // with pieces from after it.
            expected_piece = 0;
            continue;
        }
        if (bytes.size() != 2 || bytes[0] != 0xF1) continue;
        // The high half of the data byte is the piece number, 0 to 7 because a MIDI data byte
        // stays below 0x80, so it is a valid index into nibbles.
        const int piece = bytes[1] >> 4;
        // A gap or a repeat drops the whole cycle, so no time is put together from two different
        // ones. The message that broke the order is dropped too, even a piece 0, and decoding
        // resumes at a later piece 0.
        if (piece != expected_piece) {
            expected_piece = 0;
            continue;
        }
        nibbles[piece] = bytes[1] & 0x0F;
        expected_piece = (piece + 1) % 8;
        if (piece == 7) {
            // Piece 7 carries the rate above the top bit of the hour. For 01:00:00:00 at 30 fps
            // piece 6 is 1 and piece 7 is 6: 6 >> 1 gives rate 3, and 1 | (0 << 4) gives hour 1.
            EXPECT_EQ(nibbles[7] >> 1, 3) << "rate bits of 30 fps";
            const long frames = nibbles[0] | (nibbles[1] << 4);
            const long seconds = nibbles[2] | (nibbles[3] << 4);
            const long minutes = nibbles[4] | (nibbles[5] << 4);
            const long hours = nibbles[6] | ((nibbles[7] & 1) << 4);
            timecodes.push_back(((hours * 60 + minutes) * 60 + seconds) * 30 + frames);
        }
    }
    // The pre-roll begins with a full frame one second before the cue
    // (00:59:59:00, or the frame after), rate bits 11.
    ASSERT_TRUE(full_frame.has_value());
    // The hour byte holds the rate in bits 5 and 6: 3 << 5 is 0x60, with hour 0. Only messages of
    // 10 bytes are kept as full frames, so these indexes are in range.
    EXPECT_EQ(Bytes(full_frame->begin(), full_frame->begin() + 8),
              (Bytes{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x60, 59, 59}));
    EXPECT_LE((*full_frame)[8], 1);
    // The cue is frame 108000. A cycle of eight quarter frames spans two frames, so the decoded
    // times go up by 2: from 107970 the cue comes 15 cycles later, and it is hit exactly only from
    // a start an even number of frames away.
    const long cue = 3600L * 30;
    ASSERT_FALSE(timecodes.empty());
    EXPECT_GE(timecodes.front(), cue - 30);
    EXPECT_LE(timecodes.front(), cue - 28);
    EXPECT_NE(std::find(timecodes.begin(), timecodes.end(), cue), timecodes.end()) << "the cue itself";
    // The roll must go on for at least a second past the cue, not just reach it.
    EXPECT_GE(timecodes.back(), cue + 30);
}

}  // namespace
