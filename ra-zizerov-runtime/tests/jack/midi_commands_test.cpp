#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "midi/platform_layers.hpp"
#include "midi_test_support.hpp"
#include "program_on_jack_suite.hpp"
#include "runtime_test_support/jack_midi_probe.hpp"
#include "common_test_support/jack_server.hpp"
#include "runtime_test_support/midi_peer.hpp"
#include "runtime_test_support/running_program.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::eventually;
using test_support::run_program;

// The program's MIDI commands against a private JACK server, with
// independent python-rtmidi/mido peers on the other side.
class MidiCommands : public test_support::ProgramOnJackSuite<MidiCommands> {
public:
    static constexpr const char* kObserverName = "observer";

protected:
    static test_support::ProgramResult run(const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::map<std::string, std::string> environment = {
            {"JACK_DEFAULT_SERVER", server_->name()}, {"JACK_NO_START_SERVER", "1"}, {"NO_COLOR", "1"}};
        if (const char* home = std::getenv("HOME")) environment["HOME"] = home;
        return run_program(RZ_PROGRAM, arguments, environment, limit);
    }

    // Whether a port exists and has a connection (the program has opened it).
    static bool connected(const std::string& port) {
        auto* found = jack_port_by_name(observer_, port.c_str());
        return found && jack_port_connected(found) > 0;
    }
    static bool exists(const std::string& port) {
        return jack_port_by_name(observer_, port.c_str()) != nullptr;
    }
};

// A log line's message: the text after the target.
std::vector<std::string> messages(const std::string& out) {
    std::vector<std::string> lines;
    static const std::regex line(R"(^\S+\s+\w+\s+bv_gateway:\s(.*)$)");
    std::smatch match;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        const std::string text =
            out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (std::regex_match(text, match, line)) lines.push_back(match[1]);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST_F(MidiCommands, ListMidiShowsThePeersPortsUnderTheirHeadings) {
    test_support::MidiPeer peer("lister");
    peer.command({{"op", "open_in"}, {"port", "in"}});
    const auto result = run({"list-midi"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("MIDI outputs:\n", 0), 0u) << result.out;
    const auto inputs_heading = result.out.find("MIDI inputs:\n");
    const auto lister = result.out.find("  lister:in\n");
    ASSERT_NE(lister, std::string::npos) << result.out;
    EXPECT_LT(lister, inputs_heading);
    // The dummy server's "system" device plays and records: it is under both audio headings.
    const auto audio_outputs = result.out.find("audio outputs (LTC):\n");
    const auto audio_inputs = result.out.find("audio inputs (LTC):\n");
    ASSERT_NE(audio_outputs, std::string::npos) << result.out;
    ASSERT_NE(audio_inputs, std::string::npos) << result.out;
    EXPECT_LT(result.out.find("  system\n", audio_outputs), audio_inputs) << result.out;
    EXPECT_NE(result.out.find("  system\n", audio_inputs), std::string::npos) << result.out;
}

TEST_F(MidiCommands, SniffReportsAScriptedSenderExactlyAndASilentPort) {
    test_support::MidiPeer talker("talker");
    talker.command({{"op", "open_out"}, {"port", "out"}});
    test_support::MidiPeer quiet("quiet");
    quiet.command({{"op", "open_out"}, {"port", "out"}});
    auto sniffing = std::async(std::launch::async, [] { return run({"sniff", "--seconds", "6"}); });
    ASSERT_TRUE(eventually([] { return connected("talker:out") && connected("quiet:out"); },
                           std::chrono::seconds(5)));
    // 20 quarter frames 10 ms apart, then a pause of 400 ms before one more.
    std::vector<Bytes> frames;
    for (int i = 0; i < 20; ++i)
        frames.push_back({0xF1, static_cast<std::uint8_t>((i % 8) << 4)});
    talker.command({{"op", "send"}, {"messages", frames}, {"interval_ms", 10}});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    talker.command({{"op", "send"}, {"messages", {Bytes{0xF8}}}});
    const auto result = sniffing.get();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto lines = messages(result.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "listening: talker:out"), lines.end()) << result.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "quiet:out: silent"), lines.end()) << result.out;
    // The pause is one gap; on a loaded machine the peer's 10 ms sleeps may
    // stretch past 60 ms and add more, each with its own line.
    std::smatch header;
    const std::regex counts(R"(talker:out: 21 messages, 41 bytes, (\d+) gaps > 60 ms)");
    const auto report = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::regex_match(line, header, counts);
    });
    ASSERT_NE(report, lines.end()) << result.out;
    const int gaps = std::stoi(header[1]);
    ASSERT_GE(gaps, 1);
    ASSERT_GE(lines.end() - report, 13 + gaps);
    EXPECT_EQ(report[1], "  [F1 00]");
    EXPECT_EQ(report[8], "  [F1 70]");
    EXPECT_EQ(report[12], "  [F1 30]");
    const std::regex gap_line(R"(  \+ +\d+\.\d\d s  gap (\d+) ms)");
    bool pause_seen = false;
    for (int g = 0; g < gaps; ++g) {
        std::smatch gap;
        ASSERT_TRUE(std::regex_match(report[13 + g], gap, gap_line)) << report[13 + g];
        pause_seen = pause_seen || std::stoi(gap[1]) >= 350;
    }
    EXPECT_TRUE(pause_seen) << result.out;
}

TEST_F(MidiCommands, SniffEmitDeliversTheQuarterFrameStream) {
    test_support::MidiPeer receiver("receiver");
    receiver.command({{"op", "open_in"}, {"port", "in"}});
    const auto result = run({"sniff", "--seconds", "1", "--emit", "receiver:in"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto lines = messages(result.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "emitting test QF stream on: receiver:in"), lines.end());
    ASSERT_TRUE(receiver.wait_for_messages(16, std::chrono::seconds(5)));
    const auto got = receiver.messages();
    const std::vector<Bytes> first = {{0xF1, 0x00}, {0xF1, 0x10}, {0xF1, 0x20}, {0xF1, 0x30}, {0xF1, 0x40},
                                      {0xF1, 0x50}, {0xF1, 0x61}, {0xF1, 0x72}, {0xF1, 0x02}};
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(got[i].at("bytes").get<Bytes>(), first[i]) << i;
    EXPECT_EQ(got[7].at("mido"), "quarter_frame frame_type=7 frame_value=2 time=0");
    // About 100 a second; sleeps only ever run long (much longer on a loaded machine).
    EXPECT_GT(got.size(), 10u);
    EXPECT_LT(got.size(), 110u);
}

TEST_F(MidiCommands, SniffRefusesAnUnusableListenTimeAndAMissingEmitOutput) {
    const auto negative = run({"sniff", "--seconds=-1"});
    EXPECT_EQ(negative.exit_code, 1);
    EXPECT_EQ(negative.err.rfind("Error: ", 0), 0u) << negative.err;
    const auto missing = run({"sniff", "--seconds", "0", "--emit", "no such output"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err.rfind("Error: no MIDI output matching 'no such output' (available: [", 0), 0u)
        << missing.err;
    // With a source to listen to, sniff has its own input connection open
    // when it looks for the output: that port is not an output to emit on.
    test_support::JackMidiProbe source("sniffed");
    const auto own = run({"sniff", "--seconds", "0", "--emit", "ra-zizerov-in"});
    EXPECT_EQ(own.exit_code, 1) << own.out;
    EXPECT_EQ(own.err.rfind("Error: no MIDI output matching 'ra-zizerov-in' (available: [", 0), 0u) << own.err;
}

// One MIDI message as a listener heard it, with its arrival time in seconds.
struct Arrival {
    Bytes bytes;
    double t = 0;
};

// A 25 fps quarter-frame stream read back: full frames start segments; within
// a segment, pieces 0 to 7 in order make a run that spells a timecode
// (frames since midnight) arriving with its piece 0. Segment n follows the
// nth full frame; segment 0 holds what came before any.
struct Show {
    struct Run {
        long timecode;
        double t;
        std::size_t segment;    // full frames before it
        bool after_disruption;  // a piece out of order came since the run before
    };
    std::vector<std::pair<Bytes, double>> full_frames;
    std::vector<Run> runs;
    int disruptions = 0;  // pieces that did not follow the one before
    std::string pieces;   // every piece number, with F for a full frame, for failure messages
};

long full_frame_timecode(const Bytes& full) {
    return ((static_cast<long>(full[5] & 0x1F) * 60 + full[6]) * 60 + full[7]) * 25 + full[8];
}

Show read_show(const std::vector<Arrival>& arrivals) {
    Show show;
    int expected_piece = 0;
    int in_order = 0;  // pieces of the current run seen in order
    bool disrupted = false;
    int nibbles[8] = {};
    double piece0_time = 0;
    for (const auto& [bytes, t] : arrivals) {
        if (bytes.size() == 10 && bytes[0] == 0xF0) {
            show.full_frames.emplace_back(bytes, t);
            show.pieces += 'F';
            expected_piece = 0;
            in_order = 0;
            continue;
        }
        if (bytes.size() != 2 || bytes[0] != 0xF1) continue;
        const int piece = bytes[1] >> 4;
        show.pieces += static_cast<char>('0' + piece);
        if (piece != expected_piece) {
            ++show.disruptions;
            disrupted = true;
            in_order = 0;
        }
        if (piece == 0) {
            piece0_time = t;
            in_order = 0;
        }
        if (piece == in_order) ++in_order;
        nibbles[piece] = bytes[1] & 0x0F;
        expected_piece = (piece + 1) % 8;
        if (in_order == 8) {
            const long frames = nibbles[0] | (nibbles[1] << 4);
            const long seconds = nibbles[2] | (nibbles[3] << 4);
            const long minutes = nibbles[4] | (nibbles[5] << 4);
            const long hours = nibbles[6] | ((nibbles[7] & 1) << 4);
            show.runs.push_back({((hours * 60 + minutes) * 60 + seconds) * 25 + frames, piece0_time,
                                 show.full_frames.size(), std::exchange(disrupted, false)});
            in_order = 0;
        }
    }
    return show;
}

std::vector<Arrival> arrivals_of(const std::vector<nlohmann::json>& messages) {
    std::vector<Arrival> arrivals;
    for (const auto& message : messages)
        arrivals.push_back({message.at("bytes").get<Bytes>(), message.at("t").get<double>()});
    return arrivals;
}

std::vector<Arrival> arrivals_of(const std::vector<test_support::JackMidiProbe::Captured>& captured,
                                 double sample_rate) {
    std::vector<Arrival> arrivals;
    for (const auto& event : captured)
        arrivals.push_back({event.bytes, event.frame / sample_rate});
    return arrivals;
}

TEST(ShowReading, RunsSegmentsAndDisruptions) {
    const auto quarter = [](int piece, int value) {
        return Bytes{0xF1, static_cast<std::uint8_t>(piece << 4 | value)};
    };
    // 01:00:00:04 spelt over 8 pieces (frames 4, seconds 0, minutes 0, hours 1 with 25 fps bits).
    const auto run = [&](std::vector<Arrival>& out, int frame, std::initializer_list<int> pieces) {
        const int values[8] = {frame & 0xF, frame >> 4, 0, 0, 0, 0, 1, 2};
        for (const int piece : pieces)
            out.push_back({quarter(piece, values[piece]), 0});
    };
    const Bytes full{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0, 0, 4, 0xF7};
    std::vector<Arrival> stream{{full, 0}};
    run(stream, 4, {0, 1, 2, 3, 4, 5, 6, 7});
    run(stream, 6, {0, 1, 2, 3, 7});  // a lost cycle
    run(stream, 8, {0, 1, 2, 3, 4, 5, 6, 7});
    stream.push_back({full, 0});  // a re-cut
    run(stream, 4, {0, 1, 2, 3, 4, 5, 6, 7});
    const auto show = read_show(stream);
    EXPECT_EQ(show.pieces, "F012345670123701234567F01234567");
    EXPECT_EQ(show.disruptions, 1);
    ASSERT_EQ(show.runs.size(), 3u);
    EXPECT_EQ(show.runs[0].timecode, 3600L * 25 + 4);
    EXPECT_EQ(show.runs[1].timecode, 3600L * 25 + 8);
    EXPECT_TRUE(show.runs[1].after_disruption);
    EXPECT_EQ(show.runs[0].segment, 1u);
    EXPECT_EQ(show.runs[2].segment, 2u);
    EXPECT_FALSE(show.runs[2].after_disruption);
    EXPECT_EQ(full_frame_timecode(full), 3600L * 25 + 4);
    // Without the first full frame (its cycle lost), the same runs in segment 0.
    const auto headless = read_show(std::vector<Arrival>(stream.begin() + 1, stream.end()));
    EXPECT_EQ(headless.disruptions, 1);
    ASSERT_EQ(headless.runs.size(), 3u);
    EXPECT_EQ(headless.runs[0].segment, 0u);
    EXPECT_EQ(headless.runs[0].timecode, 3600L * 25 + 4);
}

// The demo on a virtual source, heard by two independent JACK clients: a
// plain libjack probe that stamps each event with its frame time, and a
// python-rtmidi/mido peer. Threads of this machine (the dummy backend's, the
// program's, the listeners') stall for up to ~150 ms now and then, so the
// checks hold through stalls: after one, JACK may lose the cycle of a client
// that ran late, and the emitter sends what fell due in a burst or re-cuts
// the roll with a full frame.
TEST_F(MidiCommands, DemoOnAVirtualPortPlaysTheShowToAnIndependentListener) {
    auto demo = std::async(std::launch::async, [] {
        return run({"demo", "--virtual-port", "Brenovalt TC", "--start-in-s", "6", "--preroll-s", "1",
                    "--duration-s", "2", "--frame-rate", "25"});
    });
    test_support::MidiPeer listener("show-listener");
    test_support::JackMidiProbe probe("show-probe");
    std::string published;
    nlohmann::json seen;
    ASSERT_TRUE(eventually(
        [&] {
            seen = listener.command({{"op", "ports"}});
            for (const auto& name : seen.at("sources")) {
                if (name.get<std::string>().ends_with(":Brenovalt TC")) published = name;
            }
            return !published.empty();
        },
        std::chrono::seconds(10)))
        << "no virtual source in " << seen.dump() << "\n"
        << demo.get().out;
    ASSERT_EQ(listener.command({{"op", "listen"}, {"source", published}}).at("event"), "ready");
    ASSERT_EQ(jack_connect(observer_, published.c_str(), probe.in_port().c_str()), 0);
    const auto result = demo.get();
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto lines = messages(result.out);
    ASSERT_GE(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[0], "MIDI output: Brenovalt TC");
    EXPECT_EQ(lines[1], "armed: cue 01:00:00:00 in 6s, 1s pre-roll, 2s show, 25 fps");
    EXPECT_TRUE(lines.back().starts_with("send timing over ")) << lines.back();

    const auto show = read_show(arrivals_of(probe.captured(), probe.sample_rate()));
    ASSERT_GT(show.runs.size(), 10u) << show.pieces;
    const long cue = 3600L * 25;
    // The pre-roll starts with a full frame at cue − pre-roll, 00:59:59:00 (or
    // the frame after, as the roll begins when the emitter polls), rate bits 01
    // (25 fps); the quarter frames start from that timecode with piece 0.
    // When a stall lost that first cycle, the first run heard is a few frames on.
    const bool heard_start = show.pieces.starts_with("F0");
    if (heard_start) {
        const auto& full = show.full_frames[0].first;
        EXPECT_EQ(Bytes(full.begin(), full.begin() + 8), (Bytes{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x20, 59, 59}));
        EXPECT_LE(full[8], 1);
        EXPECT_EQ(show.runs.front().timecode, cue - 25 + full[8]);
    } else {
        EXPECT_GE(show.runs.front().timecode, cue - 25) << show.pieces;
        EXPECT_LE(show.runs.front().timecode, cue - 25 + 9) << show.pieces;
    }
    // Pieces 0 to 7 in order, +2 frames a run. A stall may lose a cycle or
    // two (a forward jump of at most three runs); a re-cut starts again with
    // a full frame that the next run spells, no earlier than where the roll
    // was and no further ahead than a stall explains.
    EXPECT_LE(show.disruptions, 3) << show.pieces;
    for (std::size_t i = 1; i < show.runs.size(); ++i) {
        const auto& before = show.runs[i - 1];
        const auto& run = show.runs[i];
        const long step = run.timecode - before.timecode;
        if (run.segment != before.segment) {
            const auto& recut = show.full_frames[run.segment - 1].first;
            EXPECT_EQ(full_frame_timecode(recut), run.timecode) << show.pieces;
            EXPECT_GE(step, 0) << show.pieces;
            EXPECT_LE(step, 25) << show.pieces;
        } else if (run.after_disruption) {
            EXPECT_EQ(step % 2, 0) << show.pieces;
            EXPECT_GE(step, 2) << show.pieces;
            EXPECT_LE(step, 8) << show.pieces;
        } else {
            EXPECT_EQ(step, 2) << i << " " << show.pieces;
        }
    }
    // The show ends at the segment end, 2 s after the cue.
    EXPECT_GE(show.runs.back().timecode, cue + 2 * 25 - 4);
    EXPECT_LE(show.runs.back().timecode, cue + 2 * 25);
    // The cue crosses one pre-roll after the first full frame (a stall may
    // delay one of the two).
    const auto at_cue = std::find_if(show.runs.begin(), show.runs.end(),
                                     [&](const auto& run) { return run.timecode == cue; });
    if (at_cue != show.runs.end() && heard_start) {
        const auto& [full, full_time] = show.full_frames[0];
        EXPECT_NEAR(at_cue->t - full_time, 1.0 - full[8] / 25.0, 0.2);
    } else if (at_cue == show.runs.end()) {
        EXPECT_GT(show.disruptions, 0) << "no run spelt the cue: " << show.pieces;
    }

    // The mido peer heard the same show. Its python-rtmidi input reports
    // stale bytes for a cycle's events after its own stall, so only what it
    // assembles whole is compared: each such timecode is one the show sent,
    // including those of runs the probe lost a cycle of.
    std::set<long> sent;
    for (std::size_t i = 0; i < show.runs.size(); ++i) {
        sent.insert(show.runs[i].timecode);
        if (i > 0 && show.runs[i].segment == show.runs[i - 1].segment) {
            for (long tc = show.runs[i - 1].timecode + 2; tc < show.runs[i].timecode; tc += 2)
                sent.insert(tc);
        }
    }
    const auto heard = read_show(arrivals_of(listener.messages()));
    if (heard_start && heard.pieces.starts_with("F0")) {
        EXPECT_EQ(heard.full_frames[0].first, show.full_frames[0].first);
    }
    EXPECT_GE(heard.runs.size(), show.runs.size() / 2) << heard.pieces;
    for (const auto& run : heard.runs)
        EXPECT_TRUE(sent.contains(run.timecode)) << run.timecode << " " << heard.pieces;
}

TEST_F(MidiCommands, ADemoWhoseDestinationIsKilledReportsTheSendFailures) {
    test_support::MidiPeer victim("victim");
    victim.command({{"op", "open_in"}, {"port", "in"}});
    auto demo = std::async(std::launch::async, [] {
        return run({"demo", "--port", "victim:in", "--start-in-s", "1", "--preroll-s", "1", "--duration-s",
                    "3", "--frame-rate", "30"});
    });
    ASSERT_TRUE(victim.wait_for_messages(1, std::chrono::seconds(10)));
    victim.kill();
    const auto result = demo.get();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(
                  "WARN bv_gateway_runtime::emitter: MIDI send error on victim:in: MIDI send failed: error "
                  "sending MIDI message to port"),
              std::string::npos)
        << result.out;
}

TEST_F(MidiCommands, DemoRefusesAnUnknownFrameRateAfterOpeningItsOutput) {
    const auto result = run({"demo", "--dry-run", "--frame-rate", "29.97"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find("MIDI output: (dry-run)"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "Error: unknown frame rate label '29.97'\n");
    const auto unusable = run({"demo", "--dry-run", "--start-in-s=-10", "--duration-s", "1"});
    EXPECT_EQ(unusable.exit_code, 1);
    EXPECT_EQ(unusable.err.rfind("Error: ", 0), 0u);
}

}  // namespace
