/*
 * Turns the results of one sink's sends into log lines, with failing_ marking a run of failures
 * that the first success closes.
 */
#include "send_error_log.hpp"

#include "common/log.hpp"

namespace bv_gateway_runtime::emitter {
namespace {

constexpr const char* kTarget = "bv_gateway_runtime::emitter";

}  // namespace

void SendErrorLog::failed(const std::string& sink, const common::Error& error, double now_ms) {
    ++run_;
    if (!failing_) {
        failing_ = true;
        unreported_ = 0;
        last_line_ms_ = now_ms;
        common::log::warn(kTarget, "MIDI send error on {}: {}", sink, error.one_line());
        return;
    }
    ++unreported_;
    // Only a failure can write a summary: after a line at 0 ms, failures at 4000 and 10000 ms give
    // one, counting 2.
    if (now_ms - last_line_ms_ < kSummaryPeriodMs) return;
    common::log::warn(kTarget, "MIDI send error on {}: {} more failed sends since the last report ({})", sink,
                      unreported_, error.one_line());
    unreported_ = 0;
    last_line_ms_ = now_ms;
}

void SendErrorLog::succeeded(const std::string& sink) {
    if (!failing_) return;
    // run_ counts the whole run, including failures already reported.
    common::log::info(kTarget, "MIDI sends on {} succeed again after {} failed sends", sink, run_);
    failing_ = false;
    run_ = 0;
    unreported_ = 0;
}

}  // namespace bv_gateway_runtime::emitter
