#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bv_gateway_core/input/input_event.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway::commands::loopback_bench {

// What the loopback's track leg received and what the input engine made of
// it, for the report. Written by the track-leg thread and the main loop.
struct BenchLog {
    static constexpr std::size_t kTailLength = 48;
    static constexpr double kGapMs = 60.0;

    std::optional<double> last_arrival;                // ms, reference time
    std::vector<std::pair<double, double>> locks;      // (ref ms, position ms)
    std::vector<std::pair<double, double>> reanchors;  // (ref ms, position ms)
    std::vector<double> losses;                        // ref ms of each loss
    std::deque<std::pair<double, std::string>> tail;   // (ref ms, label), oldest first
    std::vector<std::pair<double, double>> gaps;       // (ref ms of the late arrival, gap ms)
    std::uint64_t arrivals = 0;                        // bytes (MTC) or frames (LTC)

    // Notes one arrival; the caller holds the lock and has counted it already.
    void push_tail(double t, std::string label);
};

using SharedBenchLog = common::LabelledMutex<BenchLog>;

// Files one input event: a new lock, a drift re-anchor or a loss.
void record(SharedBenchLog& log, const bv_gateway_core::InputEvent& event);

}  // namespace bv_gateway::commands::loopback_bench
