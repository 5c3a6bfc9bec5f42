#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/consume/observation.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/midi/setup_watch.hpp"
#include "consume_test_support.hpp"
#include "midi/platform_layers.hpp"
#include "support/authority_peer.hpp"
#include "support/child_process.hpp"
#include "support/consume_session_run.hpp"
#include "support/jack_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace midi = bv_gateway_runtime::midi;

// The MTC feeder (tests/peers/mtc_feeder.py) on JACK, with its reports.
class MtcFeederPeer {
public:
    MtcFeederPeer(const std::string& client, const json& plan)
        : process_(
              {RZ_PYTHON, RZ_TEST_DIR "/peers/mtc_feeder.py", client, "mtc", plan.dump()},
              [this](const std::string& line) {
                  std::lock_guard lock(mutex_);
                  events_.push_back(json::parse(line));
                  changed_.notify_all();
              },
              nullptr) {}

    bool wait_for(const std::string& kind, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const json& e) { return e["event"] == kind; });
        });
    }
    std::vector<json> cycles() const {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& e : events_)
            if (e["event"] == "cycle") out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> events_;
    test_support::ChildProcess process_;
};

double position_of(const json& tc) {
    return brenovalt_mtc::Timecode{brenovalt_mtc::FrameRate::Fps25, tc[0].get<std::uint8_t>(),
                                   tc[1].get<std::uint8_t>(), tc[2].get<std::uint8_t>(),
                                   tc[3].get<std::uint8_t>()}
        .to_position_ms();
}

// Real MTC from an independent JACK client into a consume session, against
// the test authority: locks, jumps and loss, with the error of each start's
// observed-at time against the feeder's own send time of that cycle.
TEST(ConsumeOnJack, MtcLocksJumpsAndIsLost) {
    test_support::JackServer server(test_support::JackServer::Options{48000, 256});
    auto layer = midi::port_layer::make_jack_layer();
    midi::setup_watch::SetupWatcher watcher(*layer);
    midi::MidiSystem system{*layer, watcher};

    const json plan = {{"start_delay_s", 1.0},
                       {"segments", json::array({{{"tc", {1, 0, 0, 0}}, {"seconds", 3.5}},
                                                 {{"tc", {2, 0, 0, 0}}, {"seconds", 3.5}},
                                                 {{"tc", {3, 10, 0, 0}}, {"seconds", 3.5}}})}};
    MtcFeederPeer feeder("feeder", plan);
    ASSERT_TRUE(feeder.wait_for("ready", 20s));

    auto clock = std::make_shared<test_support::MonotonicClock>();
    auto [sender, receiver] = midi::MidiInChannel::make(4096);
    auto input = midi::MidiPortSource::open_by_name(system, "feeder:mtc", clock, std::move(sender));
    ASSERT_TRUE(input) << input.error().one_line();

    test_support::AuthorityPeer peer(json{{"connections", json::array({json::object()})}});
    auto config = consume_test::config_with("film", 500.0);
    config.session_config.authority_url = peer.url();
    config.session_config.token = "token";
    config.session_config.heartbeat = 60s;
    test_support::ConsumeSessionRun run(config, clock,
                                        bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)));

    ASSERT_TRUE(feeder.wait_for("done", 30s));
    // After the stream's end, the last timeline message is a stop.
    const bool stopped = peer.wait_until(
        [](const std::vector<json>& events) {
            std::string last;
            for (const auto& e : events) {
                if (e["event"] != "frame") continue;
                const auto type = json::parse(e["text"].get<std::string>())["type"].get<std::string>();
                if (type.starts_with("source_timeline_")) last = type;
            }
            return last == "source_timeline_stop";
        },
        5s);
    EXPECT_TRUE(run.stop());
    // The first lock starts with "media_change"; each jump replaces the
    // timeline with "hard_discontinuity", unless the stream stalled long
    // enough for a loss (then the next start is a "media_change" again); the
    // stream's end is a loss.
    std::vector<json> starts;
    bool after_stop = true;
    for (const auto& message : peer.messages(0)) {
        if (message["type"] == "source_timeline_start") {
            EXPECT_EQ(message["reason"], after_stop ? "media_change" : "hard_discontinuity");
            starts.push_back(message);
            after_stop = false;
        }
        if (message["type"] == "source_timeline_stop") {
            EXPECT_EQ(message["reason"], "source_lost");
            after_stop = true;
        }
    }
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(after_stop) << "the end of the stream is a loss";
    // A loaded machine may keep the stream too irregular to lock on within a
    // segment; every start that came must be right.
    ASSERT_FALSE(starts.empty());

    // Each start names a cycle: its position (plus the offset) is that
    // cycle's timecode, and its observed-at time that cycle's send time.
    const auto cycles = feeder.cycles();
    double sum = 0.0;
    double worst = 0.0;
    for (const auto& start : starts) {
        const double position = start["timeline_position_ms"].get<double>() + 500.0;
        const auto cycle = std::min_element(cycles.begin(), cycles.end(), [&](const json& a, const json& b) {
            return std::abs(position_of(a["tc"]) - position) < std::abs(position_of(b["tc"]) - position);
        });
        ASSERT_NE(cycle, cycles.end());
        EXPECT_NEAR(position_of((*cycle)["tc"]), position, 1.0);
        const double error = start["source_observed_at_brenovalt_reference_time_ms"].get<double>() -
                             (*cycle)["t"].get<double>() * 1000.0;
        sum += error;
        worst = std::max(worst, std::abs(error));
        EXPECT_LT(std::abs(error), 50.0) << "observed-at against the send time";
    }
    std::printf("MTC observed-at error over %zu starts: mean %.2f ms, max |error| %.2f ms\n", starts.size(),
                sum / static_cast<double>(starts.size()), worst);
}

}  // namespace
