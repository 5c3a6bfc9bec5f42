#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bv_gateway_runtime/midi/midi.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway::commands {

// What one input received during a sniff run.
struct PortStats {
    static constexpr std::size_t kKeptMessages = 12;
    static constexpr std::size_t kKeptGaps = 400;
    static constexpr double kGapMs = 60.0;

    std::uint64_t message_count = 0;
    std::uint64_t byte_count = 0;
    std::vector<std::vector<std::uint8_t>> first_messages;
    std::vector<std::pair<double, double>> gaps;  // (seconds since the start, gap in ms)
};

using SniffStats = common::LabelledMutex<std::map<std::string, PortStats>>;

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// Takes every message from the channel until it ends, counting it under the
// input's name at the instant it is taken.
void sniff_listener(bv_gateway_runtime::midi::MidiInChannel::Receiver receiver, SniffStats& stats,
                    const std::string& name, std::chrono::steady_clock::time_point start,
                    const MonotonicNow& now = std::chrono::steady_clock::now);

// Sends 25 fps quarter frames from 01:00:00:00, one every 10 ms, until the
// stop flag is set; send errors are ignored.
void sniff_test_stream(std::unique_ptr<bv_gateway_runtime::midi::MidiSink> sink,
                       const std::atomic<bool>& stop);

}  // namespace bv_gateway::commands
