// Where MTC lands on a JACK port, by the frames an independent client stamps,
// against the instants the output engine made each quarter frame due, and
// against the LTC of the same timeline recorded from its JACK port.

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio_test_support.hpp"
#include "brenovalt_mtc/input.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/emitter.hpp"
#include "engine_fixtures.hpp"
#include "midi/platform_layers.hpp"
#include "midi_test_support.hpp"
#include "runtime_test_support/jack_audio_tap.hpp"
#include "runtime_test_support/jack_midi_probe.hpp"
#include "common_test_support/jack_server.hpp"
#include "runtime_test_support/ltc_peer.hpp"

namespace {

namespace midi = bv_gateway_runtime::midi;
namespace emitter = bv_gateway_runtime::emitter;
using brenovalt_mtc::FrameRate;
using Probe = test_support::JackMidiProbe;

// The engine's events as the emitter takes them, with their due times.
class RecordingEvents final : public emitter::EventSource {
public:
    explicit RecordingEvents(bv_gateway_runtime::LockedOutputEngine& engine) : engine_(engine) {}
    std::optional<double> pop_due(double now, std::vector<bv_gateway_core::MidiEvent>& out) override {
        auto engine = engine_.lock();
        engine->pop_due(now, out);
        popped.insert(popped.end(), out.begin(), out.end());
        return engine->next_due_ref_ms();
    }
    void rejoin(double at) override { engine_.lock()->rejoin(at); }
    std::vector<bv_gateway_core::MidiEvent> popped;  // read after the loop has ended

private:
    bv_gateway_runtime::LockedOutputEngine& engine_;
};

class ThreadPacer final : public emitter::Pacer {
public:
    void sleep(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
    void yield() override { std::this_thread::yield(); }
};

// Instants on JACK's clock as frames, through the cycles a client saw.
class FrameClock {
public:
    explicit FrameClock(std::vector<Probe::Cycle> cycles) : cycles_(std::move(cycles)) {}

    // The frame of an instant within a cycle the server ran; none for an
    // instant that fell between two cycles (the server lost that time), or
    // shortly after (the machine's other threads stalled with the server),
    // or outside the cycles seen.
    [[nodiscard]] std::optional<double> frame_at(double usecs) const {
        const auto after = std::upper_bound(cycles_.begin(), cycles_.end(), usecs,
                                            [](double t, const Probe::Cycle& c) { return t < c.next_usecs; });
        if (after == cycles_.end() || usecs < static_cast<double>(after->usecs)) return std::nullopt;
        for (auto cycle = after; cycle != cycles_.begin(); --cycle) {
            if (usecs - static_cast<double>(cycle->usecs) > kSettleUsecs) break;
            if (cycle->usecs > std::prev(cycle)->next_usecs + kJitterUsecs) return std::nullopt;
        }
        if (after != cycles_.begin() && std::prev(after)->frame + std::prev(after)->frames != after->frame)
            return std::nullopt;  // the client missed the cycle before
        const double span = static_cast<double>(after->next_usecs - after->usecs);
        return after->frame + (usecs - static_cast<double>(after->usecs)) / span * after->frames;
    }

    // Time JACK's clock skipped between one cycle and the next (the server
    // stalled), in ms over all the cycles seen.
    [[nodiscard]] double lost_ms() const {
        double lost = 0.0;
        for (std::size_t i = 1; i < cycles_.size(); ++i) {
            const auto& before = cycles_[i - 1];
            if (cycles_[i].usecs > before.next_usecs + kJitterUsecs)
                lost += static_cast<double>(cycles_[i].usecs - before.next_usecs) / 1000.0;
        }
        return lost;
    }

private:
    // The server's own estimate of a cycle's end misses the next start by this much at most.
    static constexpr jack_time_t kJitterUsecs = 200;
    // How long after a stall of the server its effects on other threads count
    // as the stall's: the emitter hands events over up to about this far ahead.
    static constexpr double kSettleUsecs = 60'000.0;
    std::vector<Probe::Cycle> cycles_;
};

struct Offsets {
    std::vector<double> ms;  // signed, in due order
    std::size_t lost = 0;    // events due in time the server lost

    [[nodiscard]] double median() const {
        if (ms.empty()) return std::nan("");
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    [[nodiscard]] double magnitude_quantile(double q) const {
        if (ms.empty()) return std::nan("");
        std::vector<double> magnitudes;
        for (const double m : ms)
            magnitudes.push_back(std::fabs(m));
        std::sort(magnitudes.begin(), magnitudes.end());
        return magnitudes[static_cast<std::size_t>(std::floor((magnitudes.size() - 1) * q))];
    }
    [[nodiscard]] double share_within(double limit_ms) const {
        if (ms.empty()) return 0.0;
        const auto within = std::count_if(ms.begin(), ms.end(), [&](double m) { return std::fabs(m) <= limit_ms; });
        return static_cast<double>(within) / static_cast<double>(ms.size());
    }
};

std::string label(int hours, int minutes, int seconds, int frames) {
    return fmt::format("{:02}:{:02}:{:02}:{:02}", hours, minutes, seconds, frames);
}

// Every JACK audio output port of a client other than the test's own and the system's.
std::vector<std::string> program_audio_outputs(jack_client_t* client) {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    for (int i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
        const std::string name = ports[i];
        if (!name.starts_with("system:")) names.push_back(name);
    }
    jack_free(ports);
    return names;
}

struct ShowResult {
    Offsets mtc;
    Offsets ltc;                           // LTC frames' starts from their due instants
    std::vector<double> mtc_minus_ltc_ms;  // per timecode both legs carried
    std::size_t handed = 0;                // quarter frames the emitter handed over
    double lost_ms = 0.0;                  // time the server's clock skipped from the LTC leg's start on
};

// Rolls one timeline at `rate` on an MTC leg (to the probe) and an LTC leg
// (the program's audio output, recorded by the tap) for `seconds`.
ShowResult roll_show(midi::MidiSystem& system, jack_client_t* observer, FrameRate rate, double seconds) {
    using namespace bv_gateway_core::engine_fixtures;
    ShowResult result;
    Probe probe("mtc-probe");
    test_support::JackAudioTap tap("ltc-tap", std::chrono::seconds(30));
    auto sink = midi::MidiPortSink::open_by_name(system, probe.in_port());
    if (!sink) {
        ADD_FAILURE() << sink.error().one_line();
        return result;
    }

    auto clock = std::make_shared<bv_gateway_runtime::ManualClock>(1'000'000.0);
    // Reference time and JACK's clock read together (both run with the
    // system's clock): the closest of a few tries, as this thread may be
    // preempted between the two reads.
    double ref_origin = 0.0;
    double jack_origin = 0.0;
    double closest = std::numeric_limits<double>::infinity();
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto before = static_cast<double>(jack_get_time());
        const double ref = *clock->now_ref_ms();
        const auto after = static_cast<double>(jack_get_time());
        if (after - before < closest) {
            closest = after - before;
            ref_origin = ref;
            jack_origin = (before + after) / 2.0;
        }
    }
    const auto jack_usecs_of = [&](double ref_ms) { return jack_origin + (ref_ms - ref_origin) * 1000.0; };

    auto engine = std::make_shared<bv_gateway_runtime::LockedOutputEngine>("engine lock");
    const double anchor = ref_origin + 1500.0;
    {
        auto locked = engine->lock();
        locked->apply_start(start_at(1, static_cast<std::int64_t>(anchor), 3'600'000),
                            {mtc_leg("mtc", rate), ltc_leg("system", rate)}, good_clock(), ref_origin);
    }
    std::optional<common::Result<bv_gateway_runtime::audio::LtcOutputWorker>> ltc;
    ltc.emplace(bv_gateway_runtime::audio::LtcOutputWorker::start_leg("system", engine, clock, false));
    if (!*ltc) {
        ADD_FAILURE() << ltc->error().one_line();
        return result;
    }
    bool listening = false;
    for (int attempt = 0; attempt < 50 && !listening; ++attempt) {
        for (const auto& port : program_audio_outputs(observer)) {
            if (port.find("ltc-tap") == std::string::npos && tap.listen_to(port)) {
                listening = true;
                break;
            }
        }
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(listening) << "no audio output of the LTC leg to record";

    RecordingEvents events(*engine);
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> failures{0};
    std::thread loop([&] {
        std::vector<std::unique_ptr<midi::MidiSink>> sinks;
        sinks.push_back(std::move(*sink));
        ThreadPacer pacer;
        emitter::run_loop(events, *clock, std::move(sinks), stop, nullptr, failures, nullptr, pacer);
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(1.5 + seconds));
    stop = true;
    loop.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last handed-over events go out
    tap.stop();
    ltc.reset();
    EXPECT_EQ(failures.load(), 0u);

    const double rate_hz = probe.sample_rate();
    const FrameClock frames(probe.cycles());
    result.lost_ms = frames.lost_ms();
    const auto captured = probe.captured();

    // Quarter frames in order on both sides; a capture that lost one moves on
    // to the next with the same bytes.
    std::size_t next = 0;
    brenovalt_mtc::InputAssembler assembler;
    std::map<std::string, double> mtc_frames;  // timecode label -> frame of its piece 0
    for (const auto& event : captured) {
        if (event.bytes.size() != 2 || event.bytes[0] != 0xF1) continue;
        if (auto run = assembler.push(event.bytes[1], static_cast<double>(event.frame))) {
            const auto& tc = run->second;
            mtc_frames[label(tc.hours, tc.minutes, tc.seconds, tc.frames)] = run->first;
        }
        for (std::size_t look = next; look < events.popped.size() && look < next + 16; ++look) {
            const auto& due = events.popped[look];
            if (due.full_frame || due.data[0] != event.bytes[1]) continue;
            next = look + 1;
            const auto due_frame = frames.frame_at(jack_usecs_of(due.due_ref_ms));
            if (!due_frame) {
                ++result.mtc.lost;
            } else {
                result.mtc.ms.push_back((static_cast<double>(event.frame) - *due_frame) / rate_hz * 1000.0);
            }
            break;
        }
    }
    result.handed = static_cast<std::size_t>(std::count_if(
        events.popped.begin(), events.popped.end(), [](const auto& event) { return !event.full_frame; }));

    // The LTC frames the tap recorded whole, by label, at their first sample's frame.
    const auto cycles = tap.cycles();
    const auto holes = tap.holes();
    if (cycles.empty()) return result;
    const double fps = 1000.0 / brenovalt_mtc::frame_duration_ms(rate);
    for (const auto& frame : audio_test::libltc_decode(tap.samples(), rate_hz, fps)) {
        const bool unsure = std::any_of(holes.begin(), holes.end(), [&](const auto& hole) {
            return static_cast<long long>(hole.at + hole.length) > frame.start &&
                   static_cast<long long>(hole.at) < frame.end;
        });
        const auto& tc = frame.timecode;
        const auto found = mtc_frames.find(label(tc.hours, tc.mins, tc.secs, tc.frame));
        if (unsure || frame.reverse || found == mtc_frames.end()) continue;
        const double ltc_frame = static_cast<double>(cycles.front().frame_time) + static_cast<double>(frame.start);
        result.mtc_minus_ltc_ms.push_back((found->second - ltc_frame) / rate_hz * 1000.0);
        const brenovalt_mtc::Timecode timecode{rate, static_cast<std::uint8_t>(tc.hours),
                                               static_cast<std::uint8_t>(tc.mins),
                                               static_cast<std::uint8_t>(tc.secs),
                                               static_cast<std::uint8_t>(tc.frame)};
        const double due_ref = anchor + (timecode.to_position_ms() - 3'600'000.0);
        if (const auto due_frame = frames.frame_at(jack_usecs_of(due_ref)))
            result.ltc.ms.push_back((ltc_frame - *due_frame) / rate_hz * 1000.0);
    }
    return result;
}

// The server's stalls delay what other threads do too (a client that misses
// a cycle has its previous buffer delivered again, a period late), and after
// one the LTC leg plays behind until its trim or a realignment has caught up:
// only shows in which the server lost no time are judged. A few more shows
// at 30 fps are tried when none was steady.
constexpr double kSteadyLostMs = 0.5;
constexpr int kExtraShows = 4;

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string describe(const ShowResult& show) {
    std::string text = fmt::format(
        "{} quarter frames ({} due in time the server lost), offset median {:+.3f} ms, p99 |{:.3f}| ms, "
        "max |{:.3f}| ms, {:.1f}% within 0.5 ms",
        show.mtc.ms.size(), show.mtc.lost, show.mtc.median(), show.mtc.magnitude_quantile(0.99),
        show.mtc.magnitude_quantile(1.0), show.mtc.share_within(0.5) * 100.0);
    if (!show.mtc_minus_ltc_ms.empty()) {
        text += fmt::format("; MTC - LTC median {:+.3f} ms over {} frames", median_of(show.mtc_minus_ltc_ms),
                            show.mtc_minus_ltc_ms.size());
    }
    if (!show.ltc.ms.empty()) text += fmt::format(", LTC offset median {:+.3f} ms", show.ltc.median());
    return text + fmt::format("; the server lost {:.1f} ms", show.lost_ms);
}

// One JACK server per period.
class MtcTimingOnJack : public testing::TestWithParam<unsigned> {};

TEST_P(MtcTimingOnJack, QuarterFramesLeaveAtTheirDueFramesBesideTheLtcOfTheSameTimeline) {
    if (test_support::kJackUnderThreadSanitizer) GTEST_SKIP() << "JACK's own synchronisation is invisible to ThreadSanitizer";
    const unsigned period = GetParam();
    test_support::JackServer server(test_support::JackServer::Options{48000, period});
    auto* layer = midi::port_layer::make_jack_layer().release();
    auto* watcher = new midi::setup_watch::SetupWatcher(*layer);  // runs until the process ends
    midi::MidiSystem system{*layer, *watcher};
    jack_status_t status{};
    jack_client_t* observer = jack_client_open("timing-observer", JackNoStartServer, &status);
    ASSERT_NE(observer, nullptr);

    const std::pair<FrameRate, const char*> rates[] = {{FrameRate::Fps24, "24"},
                                                       {FrameRate::Fps25, "25"},
                                                       {FrameRate::Fps2997Df, "29.97DF"},
                                                       {FrameRate::Fps2997Ndf, "29.97NDF"},
                                                       {FrameRate::Fps30, "30"}};
    Offsets steady;            // quarter frames of the shows in which the server lost no time
    std::vector<double> legs;  // MTC - LTC per timecode, of those shows
    int steady_shows = 0;
    std::vector<double> losses;
    const auto judge = [&](FrameRate rate, const char* name) {
        SCOPED_TRACE(name);
        const auto show = roll_show(system, observer, rate, 4.0);
        std::cout << "[ timing   ] period " << period << ", " << name << " fps: " << describe(show) << "\n";
        losses.push_back(show.lost_ms);
        if (show.lost_ms >= kSteadyLostMs) return;
        ++steady_shows;
        ASSERT_GT(show.mtc.ms.size(), show.handed * 8 / 10)
            << "the probe heard too few of the " << show.handed << " quarter frames handed over";
        EXPECT_LE(std::fabs(show.mtc.median()), 0.25);
        steady.ms.insert(steady.ms.end(), show.mtc.ms.begin(), show.mtc.ms.end());
        EXPECT_GT(show.mtc_minus_ltc_ms.size(), 20u) << "too few timecodes heard on both legs";
        legs.insert(legs.end(), show.mtc_minus_ltc_ms.begin(), show.mtc_minus_ltc_ms.end());
    };
    for (const auto& [rate, name] : rates)
        judge(rate, name);
    for (int extra = 0; extra < kExtraShows && steady_shows == 0; ++extra)
        judge(FrameRate::Fps30, "30");
    jack_client_close(observer);
    if (steady_shows == 0) {
        std::string text;
        for (const double lost : losses)
            text += fmt::format(" {:.1f}", lost);
        GTEST_SKIP() << "not judged: the server lost time in every show (ms:" << text << ")";
    }
    EXPECT_GE(steady.share_within(0.5), 0.99);
    // Pooled: the LTC leg's own phase wanders by a millisecond or two from
    // show to show.
    ASSERT_FALSE(legs.empty());
    EXPECT_LE(std::fabs(median_of(legs)), 1.0) << "MTC - LTC";
}

INSTANTIATE_TEST_SUITE_P(Periods, MtcTimingOnJack, testing::Values(256u, 1024u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             return "Period" + std::to_string(info.param);
                         });

}  // namespace
