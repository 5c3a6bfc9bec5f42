#pragma once

#include <optional>

#include "bv_gateway_runtime/consume/observation.hpp"

namespace bv_gateway_runtime::consume {

// Tells the log when the input has handed nothing over for a long while
// although its source was running: the bridge's own pipeline is held up, and
// the source's silence is not judged until it catches up. One line when that
// begins and one when it ends.
class HeldUpInput {
public:
    // Behind now by more than this, the input is held up.
    static constexpr double kHeldUpAfterMs = 500.0;

    // One judgement at `now_ref_ms`; `running` whether the engine had an
    // observation to judge from.
    void look(const SilenceJudgement& judgement, double now_ref_ms, bool running);

private:
    std::optional<double> since_ms_;
};

// The DEBUG line of a loss, with the evidence it was judged on.
void log_loss(const SilenceJudgement& judgement, double now_ref_ms, std::optional<double> last_observed_ms);

}  // namespace bv_gateway_runtime::consume
