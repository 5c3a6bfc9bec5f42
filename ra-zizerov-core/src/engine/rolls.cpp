#include <cmath>

#include "broken_invariant.hpp"
#include "bv_gateway_core/engine/frame_label.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_core/engine/reason_codes.hpp"
#include "common/broken_invariant.hpp"
#include "common/saturating.hpp"
#include "quarter_frames.hpp"

namespace bv_gateway_core {

namespace {

// Frame numbers are capped here so that quarter-frame counts (4 per frame, and
// counting on from there) stay far from the int64 limit whatever the anchor.
constexpr std::int64_t kMaxRollFrame = std::int64_t{1} << 60;

// The first frame at or after position p (with a 1e-6 ms allowance), not
// negative, rounded up to even: MTC sequences start on even frames.
std::int64_t first_even_frame(double position_ms, double frame_ms) {
    std::int64_t n = common::saturating_cast<std::int64_t>(std::ceil((position_ms - 1e-6) / frame_ms));
    if (n < 0) n = 0;
    if (n > kMaxRollFrame) n = kMaxRollFrame;
    if (n % 2 != 0) n += 1;
    return n;
}

}  // namespace

void OutputEngine::cut_sequences() {
    auto* rolling = state.get_if<RollState::Rolling>();
    if (!rolling) return;
    for (const MtcRoll& roll : rolling->rolls) {
        if (roll.encoder.next_piece == 0) continue;
        const double qf_ms = engine::quarter_frame_ms(roll.rate);
        const std::string_view output_id = leg_output_id(roll.leg_index);
        brenovalt_mtc::QfEncoder rest = roll.encoder;
        for (std::int64_t q = roll.qf_index; rest.next_piece != 0; ++q) {
            const std::uint8_t data = rest.next();
            queue.push_back(
                engine::quarter_frame_event(output_id, anchor.ref_at(qf_ms * static_cast<double>(q)), data));
        }
    }
}

void OutputEngine::start_rolling_at(double t) {
    if (!plan) common::broken_invariant(engine::kRollingWithoutPlan);
    // A new roll never starts before the remaining pieces of a cut sequence.
    double start = t;
    for (const MidiEvent& event : queue)
        start = std::fmax(start, event.due_ref_ms);
    const double position = anchor.position_at(start);

    // Reuse the storage of the rolls being replaced (a lateness re-cut).
    std::vector<MtcRoll> rolls;
    if (auto* rolling = state.get_if<RollState::Rolling>()) {
        rolls = std::move(rolling->rolls);
        rolls.clear();
    }
    for (std::size_t i = 0; i < plan->legs.size(); ++i) {
        const OutputLeg& leg = plan->legs[i];
        if (leg.kind != OutputKind::Mtc) continue;
        const std::int64_t n = first_even_frame(position, brenovalt_mtc::frame_duration_ms(leg.rate));
        rolls.push_back(MtcRoll{i, 4 * n, brenovalt_mtc::QfEncoder{engine::timecode_of_frame(leg.rate, n), 0},
                                leg.rate, true});
    }
    state = RollState::Rolling{std::move(rolls)};
}

std::string_view OutputEngine::leg_output_id(std::size_t leg_index) const {
    if (!plan || leg_index >= plan->legs.size()) return {};
    return plan->legs[leg_index].output_id;
}

const OutputPlan& OutputEngine::plan_while_rolling() const {
    if (!plan) common::broken_invariant(engine::kRollingWithoutPlan);
    return *plan;
}

void OutputEngine::stop_show() {
    cut_sequences();
    state = RollState::Stopped{engine::reason::kShowComplete};
}

}  // namespace bv_gateway_core
