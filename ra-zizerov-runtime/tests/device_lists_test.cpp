// The page's device lists: how often the platform is scanned however many
// ask, what an answer carries while a scan runs or wedges, and the lists
// from the setup watcher while outputs open and close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bv_gateway_runtime/web/devices.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/log_capture.hpp"
#include "device_lists_support.hpp"
#include "midi_test_support.hpp"

namespace bv_gateway_runtime::web {
// For failure messages.
inline void PrintTo(const DeviceLists& lists, std::ostream* out) {
    const auto names = [out](const char* key, const std::vector<std::string>& list) {
        *out << key << "[";
        for (const auto& name : list)
            *out << name << ";";
        *out << "] ";
    };
    names("outputs", lists.midi_outputs);
    names("inputs", lists.midi_inputs);
    names("audio_outputs", lists.audio_outputs);
    names("audio_inputs", lists.audio_inputs);
}
}  // namespace bv_gateway_runtime::web

namespace {

using namespace std::chrono_literals;
using bv_gateway_runtime::web::DeviceEnumerator;
using bv_gateway_runtime::web::DeviceListers;
using bv_gateway_runtime::web::DeviceLists;
using Names = std::vector<std::string>;
using NamesResult = common::Result<Names>;
using Clock = std::chrono::steady_clock;

constexpr const char* kWarning = "device enumeration wedged or panicked — serving empty lists";

using device_lists_support::ask;

// An audio lister that counts its scans, can be held inside one, and
// answers with the names it is given.
class ScanProbe {
public:
    std::vector<std::string> names() {
        std::unique_lock lock(mutex_);
        ++scans_;
        ++inside_;
        most_inside_ = std::max(most_inside_, inside_);
        released_.wait(lock, [this] { return !held_; });
        --inside_;
        return names_;
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release(std::vector<std::string> names) {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
            names_ = std::move(names);
        }
        released_.notify_all();
    }
    int scans() {
        const std::lock_guard lock(mutex_);
        return scans_;
    }
    int most_inside() {
        const std::lock_guard lock(mutex_);
        return most_inside_;
    }
    // Whether a scan waits in the lister now.
    bool waiting() {
        const std::lock_guard lock(mutex_);
        return inside_ > 0;
    }

    // The scans hold the probe: one may still run when a test ends.
    static DeviceListers listers(const std::shared_ptr<ScanProbe>& probe) {
        return DeviceListers{
            [] {
                return NamesResult(Names{"Port B", "Port A"});
            },
            [] { return NamesResult(common::Error("MIDI subsystem init failed")); },
            [probe] { return probe->names(); },
            [] { return Names{}; },
        };
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::vector<std::string> names_{"Speakers"};
    int scans_ = 0;
    int inside_ = 0;
    int most_inside_ = 0;
};

DeviceLists lists_with(std::vector<std::string> audio_outputs) {
    return DeviceLists{{"Port B", "Port A"}, {}, std::move(audio_outputs), {}};
}

// Sixteen askers for 2.5 s: the platform is scanned about once a second,
// never twice at once, and every answer carries the lists.
TEST(DeviceLists, ManyAskersShareOneScanAtATimeAboutOncePerSecond) {
    auto probe = std::make_shared<ScanProbe>();
    DeviceEnumerator enumerator(ScanProbe::listers(probe), DeviceEnumerator::Limits{});
    const auto until = Clock::now() + 2500ms;
    std::atomic<int> answers{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 16; ++i) {
        askers.emplace_back([&] {
            while (Clock::now() < until) {
                if (ask(enumerator) != lists_with({"Speakers"})) ++wrong;
                ++answers;
            }
        });
    }
    for (auto& asker : askers)
        asker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answers.load(), 100);
    EXPECT_GE(probe->scans(), 2);
    EXPECT_LE(probe->scans(), 4) << "answers: " << answers.load();
    EXPECT_EQ(probe->most_inside(), 1);
}

// A scan that wedges holds nobody up: the answers meanwhile carry the last
// lists at once and nothing is logged; once it returns its lists are served.
TEST(DeviceLists, AnswersWhileAScanIsWedgedCarryTheLastListsAtOnce) {
    test_support::LogCapture capture;
    auto probe = std::make_shared<ScanProbe>();
    DeviceEnumerator enumerator(ScanProbe::listers(probe), DeviceEnumerator::Limits{});
    ASSERT_EQ(ask(enumerator), lists_with({"Speakers"}));

    probe->hold();
    ASSERT_TRUE(test_support::eventually(
        [&] {
            ask(enumerator);
            return probe->waiting();
        },
        10s));
    const auto asked = Clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ask(enumerator), lists_with({"Speakers"}));
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_EQ(capture.all_text().find(kWarning), std::string::npos) << capture.all_text();

    probe->release({"Speakers", "Headphones"});
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return ask(enumerator) == lists_with({"Speakers", "Headphones"});
        },
        10s));
}

// Before any lists were taken, a first scan that wedges gives empty lists
// after the time limit: the warning is written once for all those answers.
TEST(DeviceLists, AFirstScanThatWedgesGivesEmptyListsAndOneWarning) {
    test_support::LogCapture capture;
    auto probe = std::make_shared<ScanProbe>();
    probe->hold();
    DeviceEnumerator::Limits limits;
    limits.timeout = 200ms;
    DeviceEnumerator enumerator(ScanProbe::listers(probe), limits);
    std::vector<std::thread> askers;
    std::atomic<int> empty{0};
    for (int i = 0; i < 6; ++i) {
        askers.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                if (ask(enumerator) == DeviceLists{}) ++empty;
            }
        });
    }
    for (auto& asker : askers)
        asker.join();
    EXPECT_EQ(empty.load(), 30);
    const auto text = capture.all_text();
    std::size_t warnings = 0;
    for (auto at = text.find(kWarning); at != std::string::npos; at = text.find(kWarning, at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1U) << text;
    probe->release({"Speakers"});
    EXPECT_TRUE(test_support::eventually([&] { return ask(enumerator) == lists_with({"Speakers"}); }, 10s));
}

// The MIDI lists as the setup watcher reads them, asked for from many
// threads while outputs and inputs open and close on the same platform: the
// lists always hold the destination and source that stay.
TEST(DeviceLists, WatchedListsFromManyThreadsWhileOutputsOpenAndClose) {
    // Held by the scans too: one may still run when the test ends.
    auto shared_midi = std::make_shared<test_support::FakeMidi>();
    test_support::FakeMidi& midi = *shared_midi;
    midi.layer.add_destination("Desk");
    midi.layer.add_source("Keys");
    DeviceListers listers{
        [shared_midi] { return bv_gateway_runtime::midi::watched_outputs(shared_midi->system); },
        [shared_midi] { return bv_gateway_runtime::midi::watched_inputs(shared_midi->system); },
        [] { return Names{"system"}; },
        [] { return Names{"system"}; },
    };
    DeviceEnumerator::Limits limits;
    limits.min_interval = 0ms;
    DeviceEnumerator enumerator(std::move(listers), limits);

    std::atomic<bool> running{true};
    std::atomic<int> opened{0};
    std::atomic<int> rounds{0};
    std::thread session([&] {
        auto clock = std::make_shared<test_support::SetClock>(0.0);
        while (running) {
            ++rounds;
            auto sink = bv_gateway_runtime::midi::MidiPortSink::open_by_name(midi.system, "Desk");
            auto virtual_sink =
                bv_gateway_runtime::midi::MidiPortSink::create_virtual(midi.system, "Bridge TC");
            auto channel = bv_gateway_runtime::midi::MidiInChannel::make(16);
            auto source = bv_gateway_runtime::midi::MidiPortSource::open_by_name(midi.system, "Keys", clock,
                                                                                 std::move(channel.first));
            if (sink && virtual_sink && source) ++opened;
        }
    });
    std::atomic<int> missing{0};
    std::atomic<int> answers{0};
    // A watcher without lists counts as a missing answer.
    const auto listed_or_none = [](auto listed) {
        return listed ? std::move(*listed) : std::vector<std::string>{};
    };
    std::vector<std::thread> askers;
    const auto until = Clock::now() + 1500ms;
    for (int i = 0; i < 8; ++i) {
        askers.emplace_back([&, i] {
            while (Clock::now() < until) {
                const DeviceLists lists =
                    i % 2 == 0
                        ? ask(enumerator)
                        : DeviceLists{listed_or_none(bv_gateway_runtime::midi::watched_outputs(midi.system)),
                                      listed_or_none(bv_gateway_runtime::midi::watched_inputs(midi.system)),
                                      {"system"},
                                      {"system"}};
                const bool listed = std::find(lists.midi_outputs.begin(), lists.midi_outputs.end(), "Desk") !=
                                        lists.midi_outputs.end() &&
                                    std::find(lists.midi_inputs.begin(), lists.midi_inputs.end(), "Keys") !=
                                        lists.midi_inputs.end();
                if (!listed) ++missing;
                ++answers;
            }
        });
    }
    for (auto& asker : askers)
        asker.join();
    running = false;
    session.join();
    EXPECT_EQ(missing.load(), 0) << "of " << answers.load();
    EXPECT_GT(opened.load(), 10);
    // The lists come from the watcher's one client: listing opened none.
    const auto clients = midi.layer.client_names().size();
    EXPECT_EQ(clients, 1U + 3U * static_cast<std::size_t>(rounds.load())) << "opened " << opened.load();
}

}  // namespace
