// The loopback command end to end on a private JACK server: MTC through a
// MIDI thru client of the test's own that copies every event in the same
// cycle, LTC through a JACK audio connection from the program's output to its
// own input, and a track leg that hears nothing.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_support.hpp"
#include "midi/platform_layers.hpp"
#include "midi_test_support.hpp"
#include "runtime_test_support/jack_audio_tap.hpp"
#include "common_test_support/jack_server.hpp"
#include "runtime_test_support/running_program.hpp"

namespace {

using test_support::eventually;
using test_support::run_program;

// "thru:in" to "thru:out" within one process cycle, and "thru:quiet", a
// source that never sends.
class MidiThru {
public:
    MidiThru() {
        jack_status_t status{};
        client_ = jack_client_open("thru", JackNoStartServer, &status);
        if (client_ == nullptr) return;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        quiet_ = jack_port_register(client_, "quiet", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &MidiThru::process, this);
        jack_activate(client_);
    }
    ~MidiThru() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    MidiThru(const MidiThru&) = delete;
    MidiThru& operator=(const MidiThru&) = delete;

    [[nodiscard]] jack_client_t* client() const { return client_; }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto& self = *static_cast<MidiThru*>(arg);
        void* in = jack_port_get_buffer(self.in_, frames);
        void* out = jack_port_get_buffer(self.out_, frames);
        jack_midi_clear_buffer(out);
        jack_midi_clear_buffer(jack_port_get_buffer(self.quiet_, frames));
        const auto count = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) == 0) {
                jack_midi_event_write(out, event.time, event.buffer, event.size);
            }
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* quiet_ = nullptr;
};

class LoopbackOnJack : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test_support::program_on_jack_unavailable()) return;
        // Long periods leave late clients slack on a loaded machine.
        server_ = new test_support::JackServer(test_support::JackServer::Options{48000, 1024});
        eventually([] { return (thru_ = new MidiThru())->client() != nullptr || (delete thru_, false); },
                   std::chrono::seconds(10));
    }
    static void TearDownTestSuite() {
        delete thru_;
        thru_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) {
            GTEST_SKIP() << test_support::program_on_jack_unavailable().value_or(
                "the JACK server did not start");
        }
        ASSERT_NE(thru_, nullptr);
        ASSERT_NE(thru_->client(), nullptr);
    }

    static test_support::ProgramResult run(const std::vector<std::string>& arguments) {
        std::map<std::string, std::string> environment = {
            {"JACK_DEFAULT_SERVER", server_->name()}, {"JACK_NO_START_SERVER", "1"}, {"NO_COLOR", "1"}};
        if (const char* home = std::getenv("HOME")) environment["HOME"] = home;
        return run_program(RZ_PROGRAM, arguments, environment, std::chrono::seconds(60));
    }

    // Connects the first audio output port of the program's client to its
    // first input port, once both exist; false when they never appear.
    static bool bridge_program_audio(std::chrono::milliseconds limit,
                                     test_support::JackAudioTap* tap = nullptr) {
        return eventually(
            [tap] {
                const auto first_own = [](unsigned long flags) {
                    std::string found;
                    const char** ports =
                        jack_get_ports(thru_->client(), nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
                    for (int i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
                        const std::string_view port(ports[i]);
                        if (port.starts_with("system:") || port.starts_with("tap:")) continue;
                        found = ports[i];
                        break;
                    }
                    jack_free(ports);
                    return found;
                };
                const auto out = first_own(JackPortIsOutput);
                const auto in = first_own(JackPortIsInput);
                if (out.empty() || in.empty()) return false;
                if (tap && !tap->listen_to(out)) return false;
                const int connected = jack_connect(thru_->client(), out.c_str(), in.c_str());
                return connected == 0 || connected == EEXIST;
            },
            limit);
    }

    static inline test_support::JackServer* server_ = nullptr;
    static inline MidiThru* thru_ = nullptr;
};

std::vector<std::string> lines_with(const std::string& out, const std::string& fragment) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const auto line = out.substr(start, end - start);
        if (line.find(fragment) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

const char* const kVerdicts[] = {
    "locked",
    "held (single lock, no drift/loss mid-roll)",
    "residual (|mean| < 25 ms, p99 < 50 ms)",
    "stop detected (< 1.5 s)",
};

// The dummy backend can fall behind on a loaded machine and a run then fails
// for the machine's sake; a bridged loop has to pass one of four runs.
template <class Attempt>
test_support::ProgramResult passing_run(Attempt attempt) {
    test_support::ProgramResult result;
    for (int i = 0; i < 4; ++i) {
        result = attempt();
        if (result.exit_code == 0) break;
        std::cout << "[ jack     ] loopback attempt " << i + 1 << " failed:\n" << result.out << result.err;
    }
    return result;
}

// An unoptimised program with AddressSanitizer sends late enough for the
// tracker to lose the signal mid-roll; such a run must still lock, stay close
// and report, and report nothing else on standard error.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSlowProgram = true;
#else
constexpr bool kSlowProgram = false;
#endif

void expect_all_pass(const test_support::ProgramResult& result) {
    if (kSlowProgram) {
        EXPECT_TRUE(result.err.empty() || result.err == "Error: loopback bench FAILED\n") << result.err;
        EXPECT_EQ(lines_with(result.out, "INFO bv_gateway:   PASS locked").size(), 1u) << result.out;
        return;
    }
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    for (const char* verdict : kVerdicts) {
        EXPECT_EQ(lines_with(result.out, std::string("INFO bv_gateway:   PASS ") + verdict).size(), 1u)
            << verdict << "\n"
            << result.out;
    }
    // The figures of the run, for the log.
    for (const char* figure :
         {"first lock", "LOCK at", "gap ", "residual (tracked", "signal-lost ", "emit-leg timing"}) {
        for (const auto& line : lines_with(result.out, figure))
            std::cout << "[ jack     ] " << line << "\n";
    }
}

TEST_F(LoopbackOnJack, MtcThroughASameCycleThruClientPassesEveryVerdict) {
    const auto result = passing_run([] {
        return run({"loopback", "--port-out", "thru:in", "--port-in", "thru:out", "--start-in-s", "2",
                    "--preroll-s", "1", "--duration-s", "4"});
    });
    expect_all_pass(result);
    EXPECT_EQ(lines_with(result.out, "emit leg:  thru:in (MTC)").size(), 1u) << result.out;
    EXPECT_EQ(lines_with(result.out, "track leg: thru:out").size(), 1u) << result.out;
    EXPECT_EQ(lines_with(result.out, "emit-leg timing over ").size(), 1u) << result.out;
    if (!kSlowProgram) {
        EXPECT_EQ(lines_with(result.out, " bytes, 1 lock(s), 0 drift re-anchor(s), 1 signal-lost").size(), 1u)
            << result.out;
    }
}

// The dummy backend's timer thread is descheduled now and then on a busy
// machine, and its sample clock then loses the stalled time for good: the
// program's LTC output falls behind the reference clock by that much, as
// behind a real device that dropped audio. Behind by 1.5 frames or more, the
// output realigns (a timecode jump with silence); behind by less, it plays
// late until its trim of 2 samples a frame has caught up, which takes about a
// second per ms. Either way the tracker sees the timecode off by more than
// its correction limit and re-anchors or loses it, and the bench's verdicts
// fail for the server's sake. So a tap records the output together with the
// server's cycle timing: every run must be consistent (nothing heard that was
// not played, a bounded loss per output jump, a lock, a clean report), and a
// run during which the server's clock wandered less than kSteadyWanderMs must
// pass every verdict. Runs are repeated, a bounded number of times, until one
// is steady. A loop through one JACK connection leaves the tracked timecode
// close to the emitted one (the output dates its buffer at its cycle, the
// input a buffer before its callback, and the connection delays by one
// period), so the bound only keeps out runs the server disturbed.
constexpr double kSteadyWanderMs = 3.0;
constexpr int kLtcAttempts = 6;

struct PlayedLtc {
    long first = 0;  // frame numbers at 25 fps
    long last = 0;
    std::size_t frames = 0;
    std::size_t jumps = 0;  // places where the played timecode does not advance by one frame
};

// "HH:MM:SS:FF" at 25 fps as a frame number; -1 when it is not one.
long frame_number(const std::string& label) {
    int h = 0, m = 0, sec = 0, f = 0;
    if (std::sscanf(label.c_str(), "%d:%d:%d:%d", &h, &m, &sec, &f) != 4) return -1;
    return ((h * 60L + m) * 60L + sec) * 25L + f;
}

// libltc's reading of the tap's recording at 25 fps. A skip across a stretch
// the tap may not hold is no jump of the output.
PlayedLtc read_played(const test_support::JackAudioTap& tap) {
    PlayedLtc played;
    std::optional<long> previous;
    std::optional<std::size_t> previous_end;
    const auto holes = tap.holes();
    for (const auto& frame : audio_test::libltc_decode(tap.samples(), tap.sample_rate(), 25.0)) {
        const auto& tc = frame.timecode;
        const long number = ((tc.hours * 60L + tc.mins) * 60L + tc.secs) * 25L + tc.frame;
        const auto start = static_cast<std::size_t>(frame.start);
        const bool across_hole =
            previous_end && std::any_of(holes.begin(), holes.end(), [&](const auto& hole) {
                return hole.at + hole.length > *previous_end && hole.at < start;
            });
        if (previous && number != *previous + 1 && !across_hole) ++played.jumps;
        played.first = previous ? std::min(played.first, number) : number;
        played.last = previous ? std::max(played.last, number) : number;
        previous = number;
        previous_end = static_cast<std::size_t>(frame.end);
        ++played.frames;
    }
    return played;
}

// The labels of the report's tail lines, "  {:+9.2} ms  {label}".
std::vector<std::string> tail_labels(const std::string& out) {
    std::vector<std::string> labels;
    const std::regex tail_line(R"(INFO bv_gateway: +[-+][0-9]+\.[0-9]{2} ms  ([0-9:;]+)$)");
    for (const auto& line : lines_with(out, " ms  ")) {
        std::smatch match;
        if (std::regex_search(line, match, tail_line)) labels.push_back(match[1]);
    }
    return labels;
}

std::size_t labels_heard(const std::string& out) {
    const std::regex input_line(R"(input: ([0-9]+) labels,)");
    std::smatch match;
    return std::regex_search(out, match, input_line) ? std::stoul(match[1]) : 0;
}

TEST_F(LoopbackOnJack, LtcThroughAnAudioConnectionPassesEveryVerdict) {
    // Armed when the output appears; the verdicts are earned from the
    // pre-roll start (1 s later) until the stop is detected (at most 1.5 s
    // after the scheduled stop, 4 s after arming). A short run is more
    // likely to meet no stall.
    const auto verdicts_from = std::chrono::milliseconds(1000);
    const auto verdicts_to = std::chrono::milliseconds(5500);
    bool steady = false;
    std::vector<double> unsteady_wanders;
    for (int attempt = 1; attempt <= kLtcAttempts && !steady; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        test_support::JackAudioTap tap("tap", std::chrono::seconds(30));
        auto running = std::async(std::launch::async, [] {
            return run({"loopback", "--ltc-out", "system", "--ltc-in", "system", "--start-in-s", "2",
                        "--preroll-s", "1", "--duration-s", "2"});
        });
        const bool bridged = bridge_program_audio(std::chrono::seconds(10), &tap);
        const auto armed = std::chrono::steady_clock::now();
        const auto result = running.get();
        tap.stop();
        ASSERT_TRUE(bridged) << "exit " << result.exit_code << "\n" << result.out << result.err;
        const double wander_ms = tap.wander_ms(armed + verdicts_from, armed + verdicts_to);
        const PlayedLtc played = read_played(tap);
        const std::size_t heard = labels_heard(result.out);
        std::cout << "[ jack     ] attempt " << attempt << ": the server's clock wandered " << wander_ms
                  << " ms; the output played " << played.frames << " frames with " << played.jumps
                  << " jump(s); the input heard " << heard << "; the tap missed " << tap.holes().size()
                  << " stretch(es)\n";

        // Whatever the server did.
        EXPECT_TRUE(result.exit_code == 0 || result.err == "Error: loopback bench FAILED\n")
            << result.out << result.err;
        EXPECT_EQ(result.exit_code == 0, lines_with(result.out, "INFO bv_gateway:   FAIL ").empty())
            << result.out;
        EXPECT_EQ(lines_with(result.out, "INFO bv_gateway:   PASS locked").size(), 1u) << result.out;
        EXPECT_EQ(lines_with(result.out, "emit leg:  LTC on audio device 'system'").size(), 1u) << result.out;
        EXPECT_EQ(lines_with(result.out, "track leg: system (LTC)").size(), 1u) << result.out;
        EXPECT_TRUE(lines_with(result.out, "emit-leg timing").empty()) << result.out;
        const auto labels = tail_labels(result.out);
        EXPECT_FALSE(labels.empty()) << result.out;
        // What was heard runs forward within what was played. (The tap is a
        // client like any other and may itself miss what was played, so
        // single frames are not looked up.)
        std::optional<long> previous_heard;
        for (const auto& label : labels) {
            const long number = frame_number(label);
            // Either decoder needs the edge after a frame to end it, and the
            // two ends of the run may differ by that frame.
            EXPECT_TRUE(number >= played.first - 1 && number <= played.last + 1)
                << label << " was never played";
            if (previous_heard) {
                EXPECT_GT(number, *previous_heard) << label << " came out of order";
            }
            previous_heard = number;
        }
        // At most the frame before and the frame after each jump (the
        // silence of a realignment ends the one and the other starts
        // without a measured first bit), and the first two and the last.
        EXPECT_GE(heard + 2 * played.jumps + 3, played.frames) << result.out;

        if (wander_ms < kSteadyWanderMs) {
            steady = true;
            expect_all_pass(result);
            if (!kSlowProgram) {
                EXPECT_EQ(
                    lines_with(result.out, " labels, 1 lock(s), 0 drift re-anchor(s), 1 signal-lost").size(),
                    1u)
                    << result.out;
            }
        } else {
            unsteady_wanders.push_back(wander_ms);
            for (const char* figure :
                 {"input: ", "first lock", "residual (tracked", "signal-lost ", "  PASS ", "  FAIL "}) {
                for (const auto& line : lines_with(result.out, figure))
                    std::cout << "[ jack     ] " << line << "\n";
            }
        }
    }
    if (!steady) {
        std::string wanders;
        for (const double wander : unsteady_wanders)
            wanders += " " + std::to_string(static_cast<int>(wander));
        GTEST_SKIP() << "the JACK server's clock wandered in every run (ms:" << wanders
                     << "), so no run could earn the verdicts";
    }
}

TEST_F(LoopbackOnJack, AnUnbridgedTrackLegWarnsNeverLocksAndFailsEveryVerdict) {
    const auto result = run({"loopback", "--port-out", "thru:in", "--port-in", "thru:quiet", "--start-in-s",
                             "1", "--preroll-s", "1", "--duration-s", "1"});
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(result.err, "Error: loopback bench FAILED\n");
    EXPECT_EQ(
        lines_with(
            result.out,
            "WARN bv_gateway: nothing arriving on 'thru:quiet' — is the emit leg physically bridged to it?")
            .size(),
        1u)
        << result.out;
    EXPECT_EQ(lines_with(result.out, "ERROR bv_gateway: the tracker NEVER LOCKED").size(), 1u) << result.out;
    EXPECT_EQ(lines_with(result.out,
                         "INFO bv_gateway: residual (tracked − emitted) over 0 samples: mean NaN ms  "
                         "spread rms NaN ms  p99 |·| NaN ms  worst NaN ms")
                  .size(),
              1u)
        << result.out;
    EXPECT_EQ(lines_with(result.out,
                         "INFO bv_gateway: input: 0 bytes, 0 lock(s), 0 drift re-anchor(s), 0 signal-lost")
                  .size(),
              1u)
        << result.out;
    EXPECT_EQ(lines_with(result.out, "WARN bv_gateway: no signal-lost after the scheduled stop").size(), 1u)
        << result.out;
    EXPECT_EQ(
        lines_with(result.out, "INFO bv_gateway: tracker end state: Lost, next deadline None ms after stop")
            .size(),
        1u)
        << result.out;
    for (const char* verdict : kVerdicts) {
        EXPECT_EQ(lines_with(result.out, std::string("INFO bv_gateway:   FAIL ") + verdict).size(), 1u)
            << verdict << "\n"
            << result.out;
    }
}

TEST_F(LoopbackOnJack, RefusalsComeBeforeAnythingOpens) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{"loopback", "--port-out", "thru:in", "--port-in", "thru:out", "--duration-s", "inf"},
         "Error: invalid --duration-s inf: it must be a finite number of seconds\n"},
        {{"loopback", "--port-out", "thru:in", "--port-in", "thru:out", "--start-in-s", "NaN"},
         "Error: invalid --start-in-s NaN: it must be a finite number of seconds\n"},
        {{"loopback", "--port-out", "thru:in", "--port-in", "thru:out", "--start-in-s", "1e308",
          "--duration-s", "1e308"},
         "Error: loopback run time inf s (start-in + duration + 2.5) is out of range\n"},
        {{"loopback", "--port-in", "thru:out"},
         "Error: emit leg: exactly one of --port-out (MTC) or --ltc-out (LTC)\n"},
        {{"loopback", "--port-out", "thru:in"},
         "Error: track leg: exactly one of --port-in (MTC) or --ltc-in (LTC)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const auto result = run(c.arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(lines_with(result.out, "emit leg").empty()) << result.out;
        EXPECT_TRUE(lines_with(result.out, "track leg").empty()) << result.out;
    }
    const char** connected = jack_port_get_connections(jack_port_by_name(thru_->client(), "thru:in"));
    EXPECT_EQ(connected, nullptr);
    jack_free(connected);
}

}  // namespace
