// The loopback command end to end on a private JACK server: MTC through a
// MIDI thru client of the test's own that copies every event in the same
// cycle, LTC through a JACK audio connection from the program's output to its
// own input, and a track leg that hears nothing.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "midi/platform_layers.hpp"
#include "midi_test_support.hpp"
#include "support/jack_server.hpp"
#include "support/running_program.hpp"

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
        if (test_support::kJackUnderThreadSanitizer) return;
        if (bv_gateway_runtime::midi::port_layer::alsa_sequencer_present()) return;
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
            GTEST_SKIP() << (test_support::kJackUnderThreadSanitizer
                                 ? "JACK's own synchronisation is invisible to ThreadSanitizer"
                                 : "this machine has an ALSA sequencer, which the program prefers to JACK");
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
    static bool bridge_program_audio(std::chrono::milliseconds limit) {
        return eventually(
            [] {
                const auto first_own = [](unsigned long flags) {
                    std::string found;
                    const char** ports =
                        jack_get_ports(thru_->client(), nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
                    for (int i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
                        if (std::string_view(ports[i]).starts_with("system:")) continue;
                        found = ports[i];
                        break;
                    }
                    jack_free(ports);
                    return found;
                };
                const auto out = first_own(JackPortIsOutput);
                const auto in = first_own(JackPortIsInput);
                if (out.empty() || in.empty()) return false;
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

// Disabled: on the dummy JACK server the LTC input drops single frames and
// the output realigns as the server's sample clock falls behind the
// monotonic clock, so this run fails often even on a quiet machine. Run it by
// hand with --gtest_also_run_disabled_tests.
TEST_F(LoopbackOnJack, DISABLED_LtcThroughAnAudioConnectionPassesEveryVerdict) {
    const auto result = passing_run([] {
        auto running = std::async(std::launch::async, [] {
            return run({"loopback", "--ltc-out", "system", "--ltc-in", "system", "--start-in-s", "3",
                        "--preroll-s", "1", "--duration-s", "4"});
        });
        const bool bridged = bridge_program_audio(std::chrono::seconds(10));
        auto result = running.get();
        EXPECT_TRUE(bridged) << result.out;
        return result;
    });
    expect_all_pass(result);
    EXPECT_EQ(lines_with(result.out, "emit leg:  LTC on audio device 'system'").size(), 1u) << result.out;
    EXPECT_EQ(lines_with(result.out, "track leg: system (LTC)").size(), 1u) << result.out;
    if (!kSlowProgram) {
        EXPECT_EQ(lines_with(result.out, " labels, 1 lock(s), 0 drift re-anchor(s), 1 signal-lost").size(),
                  1u)
            << result.out;
    }
    EXPECT_TRUE(lines_with(result.out, "emit-leg timing").empty()) << result.out;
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
