/*
 * Turns silence judgements into log lines: a warning when a running source's input falls too far
 * behind, an info line when it has caught up, and a debug line with the evidence of a loss.
 * Between calls of look, since_ms_ being set means that a held-up spell was reported and has not
 * ended, which keeps the warning to one per spell.
 */
#include "consume/held_up_input.hpp"

#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "consume/log_target.hpp"

namespace bv_gateway_runtime::consume {
namespace {

std::string instant(std::optional<double> ms) {
    return ms ? fmt::format("{:.1f}", *ms) : std::string("none");
}

}  // namespace

void HeldUpInput::look(const SilenceJudgement& judgement, double now_ref_ms, bool running) {
    const double behind = now_ref_ms - judgement.heard_to_ms;
    if (running && behind > kHeldUpAfterMs) {
        if (!since_ms_) {
            // Dated from the moment last heard, so the closing line covers the whole spell: heard
            // to 1000 and looked at 1600 warns of 600 ms, and catching up at 2100 reports 1100 ms.
            since_ms_ = judgement.heard_to_ms;
            common::log::warn(kLogTarget,
                              "the input has handed nothing over for {:.0f} ms while its source ran — its "
                              "silence is not judged until it catches up",
                              behind);
        }
        return;
    }
    if (since_ms_ && behind <= kHeldUpAfterMs) {
        common::log::info(kLogTarget, "the input caught up after {:.0f} ms", now_ref_ms - *since_ms_);
        since_ms_.reset();
    }
}

void log_loss(const SilenceJudgement& judgement, double now_ref_ms, std::optional<double> last_observed_ms) {
    common::log::debug(kLogTarget,
                       "source judged silent at {:.1f} (now {:.1f}): last timecode {}, running at {}, newest "
                       "stamp taken in {}, heard to {:.1f}, {:.1f} ms unheard, last look {}, {} waiting",
                       judgement.judged_ref_ms, now_ref_ms, instant(last_observed_ms),
                       instant(judgement.running_at_ms), instant(judgement.newest_stamp_ms),
                       judgement.heard_to_ms, judgement.unheard_ms, instant(judgement.looked_ms),
                       judgement.waiting);
}

}  // namespace bv_gateway_runtime::consume
