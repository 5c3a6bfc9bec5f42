/*
 * Carries out a stop command: without a plan, with an old sequence number or for another output id
 * it is ignored. Otherwise the number is recorded, pending sequences are cut and the state becomes
 * Stopped.
 */
#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_core/engine/reason_codes.hpp"

namespace bv_gateway_core {

Applied OutputEngine::apply_stop(const OutputTimelineStop& stop) {
    if (!plan || (last_output_seq && stop.output_seq <= *last_output_seq)) return Applied::IgnoredStale;
    if (stop.output_id != plan->output_id) return Applied::IgnoredStale;
    last_output_seq = stop.output_seq;
    cut_sequences();
    const bool complete = stop.reason && *stop.reason == engine::reason::kShowComplete;
    state = RollState::Stopped{complete ? engine::reason::kShowComplete : engine::reason::kOperatorStop};
    slew_target.reset();
    return Applied::Accepted;
}

}  // namespace bv_gateway_core
