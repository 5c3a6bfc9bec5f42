/*
 * Decides when incoming timecode is steady enough to lock to, and reports locks, re-anchors and
 * losses. Each observation goes through on_lock, which stores it and dispatches on the phase:
 * regular steps carry a candidate to a lock, by way of a provisional phase if the position has
 * jumped. While locked, observations are compared with the predicted position, and one outside the
 * window starts the count again. Silence is noticed only in step, so it has to be called with the
 * current time, for which next_deadline_ref_ms gives the earliest useful moment.
 */
#include "bv_gateway_core/input/input_engine.hpp"

#include <algorithm>
#include <cmath>

#include "brenovalt_mtc/rate_code.hpp"
#include "common/saturating.hpp"

namespace bv_gateway_core {

namespace {

using brenovalt_mtc::FrameRate;

// 29.97NDF and 30 share one MTC rate code.
bool shares_mtc_code_with_30(FrameRate rate) {
    return brenovalt_mtc::mtc_rate_code(rate) == brenovalt_mtc::mtc_rate_code(FrameRate::Fps30);
}

}  // namespace

InputEngine InputEngine::for_mtc(std::optional<FrameRate> declared_rate) {
    InputEngine engine;
    // MTC spreads one timecode over eight quarter frames, so complete readings arrive two frames
    // apart; LTC carries one in each frame.
    engine.observation_step_frames = 2.0;
    engine.declared_rate = declared_rate;
    return engine;
}

InputEngine InputEngine::for_ltc(std::optional<FrameRate> declared_rate) {
    InputEngine engine;
    engine.observation_step_frames = 1.0;
    engine.declared_rate = declared_rate;
    return engine;
}

brenovalt_mtc::Timecode InputEngine::resolve_rate(brenovalt_mtc::Timecode timecode) const {
    // The declared rate wins only where the wire code cannot tell the two rates apart. Declared
    // 29.97NDF turns an observed 30 into 29.97NDF, while a declared 25 changes nothing.
    if (declared_rate && shares_mtc_code_with_30(*declared_rate) && shares_mtc_code_with_30(timecode.rate)) {
        timecode.rate = *declared_rate;
    }
    return timecode;
}

std::optional<InputEvent> InputEngine::on_observation(double ref_ms,
                                                      const brenovalt_mtc::Timecode& timecode) {
    return on_lock(TimecodeObservation{ref_ms, timecode});
}

std::optional<InputEvent> InputEngine::on_lock(const TimecodeObservation& observation) {
    const brenovalt_mtc::Timecode timecode = resolve_rate(observation.second);
    const ObservedTimecode current{timecode.to_position_ms(), observation.first, timecode};
    // Copied before last_observation is overwritten; otherwise on_candidate would compare the
    // observation with itself.
    const std::optional<ObservedTimecode> previous = last_observation;
    last_observation = current;

    if (const auto* candidate = phase.get_if<InputLockPhase::Candidate>(); candidate && previous) {
        return on_candidate(candidate->count, current, *previous);
    }
    if (phase.is<InputLockPhase::Provisional>()) return on_provisional(current);
    if (const auto* locked = phase.get_if<InputLockPhase::Locked>())
        return on_locked(locked->excursions, current);
    // Idle, or a candidate without a previous observation.
    phase = InputLockPhase::Candidate{0};
    return std::nullopt;
}

std::optional<InputEvent> InputEngine::on_candidate(std::uint32_t count, const ObservedTimecode& current,
                                                    const ObservedTimecode& previous) {
    const double frame_ms = brenovalt_mtc::frame_duration_ms(current.timecode.rate);
    // Both the label and the arrival time must advance by one step. For MTC at 25 fps that is two
    // frames and 80 ms, the latter give or take tolerance_ms. A repeated or backward label fails
    // the first test.
    const bool regular =
        current.timecode.frames_difference(previous.timecode) ==
            common::saturating_cast<std::int64_t>(observation_step_frames) &&
        std::fabs((current.ref_ms - previous.ref_ms) - observation_step_frames * frame_ms) <= tolerance_ms;
    if (!regular) {
        phase = InputLockPhase::Candidate{0};
        return std::nullopt;
    }
    // The count is of regular steps, not observations. If observations_to_lock is 3, the first
    // observation sets 0, the next two give 1 and 2, and the fourth goes on to the lock. The sum
    // is done in 64 bits so that it cannot wrap.
    if (std::uint64_t{count} + 1 < observations_to_lock) {
        phase = InputLockPhase::Candidate{count + 1};
        return std::nullopt;
    }
    // Compares with where the last locked position would be now had it run on at normal speed:
    // position 1000 at reference 5000 predicts 2000 at 6000. last_locked outlives a loss, so a
    // source that returns elsewhere must first pass the provisional phase.
    if (last_locked &&
        std::fabs(current.position_ms - (last_locked->position_ms + (current.ref_ms - last_locked->ref_ms))) >
            reacquire_ms) {
        phase = InputLockPhase::Provisional{};
        anchor_position_ms = current.position_ms;
        anchor_ref_ms = current.ref_ms;
        return std::nullopt;
    }
    return lock_now(current);
}

std::optional<InputEvent> InputEngine::on_provisional(const ObservedTimecode& current) {
    const double frame_ms = brenovalt_mtc::frame_duration_ms(current.timecode.rate);
    const double error = std::fabs(current.position_ms - predicted_position(current.ref_ms));
    if (error > lock_window_frames * frame_ms) {
        phase = InputLockPhase::Candidate{0};
        return std::nullopt;
    }
    // The lock waits until the source has stayed inside the window for provisional_ms since the
    // phase began; until then the anchor stays where on_candidate set it.
    if (current.ref_ms - anchor_ref_ms < provisional_ms) return std::nullopt;
    return lock_now(current);
}

std::optional<InputEvent> InputEngine::on_locked(std::int32_t excursions, const ObservedTimecode& current) {
    const double frame_ms = brenovalt_mtc::frame_duration_ms(current.timecode.rate);
    const double error = current.position_ms - predicted_position(current.ref_ms);
    if (std::fabs(error) > lock_window_frames * frame_ms) {
        // Out of the window: start counting again; no loss is reported here.
        phase = InputLockPhase::Candidate{0};
        return std::nullopt;
    }
    last_locked = current;
    // Running average of the squared error, with a weight of 0.1 for the newest: from 0, an error
    // of 2 ms gives 0.4. Its square root is reported at a re-anchor.
    drift_variance = drift_variance * 0.9 + error * (error * 0.1);
    if (std::fabs(error) <= correction_ms) {
        phase = InputLockPhase::Locked{0};
        return std::nullopt;
    }
    // Widened so that a count set from outside cannot overflow.
    const std::int64_t k = excursions;
    // The sign of the count is the direction of the run. From 1, another positive error gives 2
    // and re-anchors, while a negative one gives -1 and starts a run the other way.
    const std::int64_t next =
        error > 0.0 ? std::max<std::int64_t>(k, 0) + 1 : std::min<std::int64_t>(k, 0) - 1;
    if (next >= -1 && next <= 1) {
        phase = InputLockPhase::Locked{static_cast<std::int32_t>(next)};
        return std::nullopt;
    }
    // Two consecutive excursions of the same sign: re-anchor, keep the variance.
    phase = InputLockPhase::Locked{0};
    anchor_position_ms = current.position_ms;
    anchor_ref_ms = current.ref_ms;
    // The true marks a re-anchor of a running lock; lock_now passes false for a new one.
    return InputEvent::Locked{current.timecode, true, current.position_ms, current.ref_ms,
                              std::sqrt(drift_variance)};
}

InputEvent InputEngine::lock_now(const ObservedTimecode& current) {
    phase = InputLockPhase::Locked{0};
    anchor_position_ms = current.position_ms;
    anchor_ref_ms = current.ref_ms;
    drift_variance = 0.0;
    last_locked = current;
    // Stays set when the phase falls back to Candidate, so that step still reports the loss of a
    // lock announced earlier.
    lock_reported = true;
    return InputEvent::Locked{current.timecode, false, current.position_ms, current.ref_ms, 0.0};
}

// The next observation is expected one step after the last; loss_frames and loss_extra_ms are the
// grace on top. Without an observation there is nothing to lose and no deadline.
std::optional<double> InputEngine::next_deadline_ref_ms() const {
    if (!last_observation) return std::nullopt;
    const double frame_ms = brenovalt_mtc::frame_duration_ms(last_observation->timecode.rate);
    // Evaluated innermost sum first.
    return loss_extra_ms +
           (loss_frames * frame_ms + (last_observation->ref_ms + observation_step_frames * frame_ms));
}

std::optional<InputEvent> InputEngine::step(double now) {
    const std::optional<double> deadline = next_deadline_ref_ms();
    if (!deadline || now < *deadline) return std::nullopt;
    // Both flags are read before the state is cleared. was_locked is false if the phase had
    // already dropped to Candidate, even though a lock was reported.
    const bool was_locked = phase.is<InputLockPhase::Locked>();
    const bool had_reported = lock_reported;
    phase = InputLockPhase::Idle{};
    // Clears the deadline too, so one silence yields at most one Lost event.
    last_observation.reset();
    lock_reported = false;
    if (!had_reported) return std::nullopt;
    return InputEvent::Lost{now, was_locked, predicted_position(now)};
}

}  // namespace bv_gateway_core
