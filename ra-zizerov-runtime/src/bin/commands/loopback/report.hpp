#pragma once

#include <optional>
#include <span>

#include "bv_gateway_core/input/input_engine.hpp"
#include "bv_gateway_runtime/emitter.hpp"
#include "commands/loopback/bench_log.hpp"

namespace bv_gateway::commands::loopback_bench {

// What the report needs besides the bench log.
struct ReportInputs {
    const char* frame_rate = "";
    double duration_s = 0.0;
    const char* unit_word = "";
    double preroll_start = 0.0;   // ref ms
    double scheduled_stop = 0.0;  // ref ms
    std::span<const double> residuals;
};

// Logs the report and returns whether all four verdicts pass. Reads the
// log, the statistics and the engine only after their writers have ended.
bool report(const ReportInputs& inputs, SharedBenchLog& log,
            bv_gateway_runtime::emitter::SharedJitter& jitter,
            common::LabelledMutex<bv_gateway_core::InputEngine>& engine);

}  // namespace bv_gateway::commands::loopback_bench
