#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/input/input_event.hpp"
#include "bv_gateway_core/input/input_lock_phase.hpp"

namespace bv_gateway_core {

// One observation: (reference ms, timecode), as the quarter-frame assembler
// gives it (stamped with the arrival of piece 0) or as an LTC frame's start.
using TimecodeObservation = std::pair<double, brenovalt_mtc::Timecode>;

// An observation as the engine keeps it.
struct ObservedTimecode {
    double position_ms = 0.0;
    double ref_ms = 0.0;
    brenovalt_mtc::Timecode timecode;  // with the resolved rate

    friend bool operator==(const ObservedTimecode&, const ObservedTimecode&) = default;
};

// The consume-mode lock tracker of one incoming timecode stream: decides when
// the stream is regular enough to lock, anchors the timeline, re-anchors after
// persistent drift and declares loss when observations stop.
//
// No locking of its own (callers hold the input's engine lock) and no clock:
// every time comes in as an argument. Constant time and allocation-free.
class InputEngine {
public:
    // Engines with the tuning every consume session and bench uses.
    static InputEngine for_mtc(std::optional<brenovalt_mtc::FrameRate> declared_rate);
    static InputEngine for_ltc(std::optional<brenovalt_mtc::FrameRate> declared_rate);

    std::optional<InputEvent> on_observation(double ref_ms, const brenovalt_mtc::Timecode& timecode);
    std::optional<InputEvent> on_lock(const TimecodeObservation& observation);

    // The loss check: only ever InputEvent::Lost.
    std::optional<InputEvent> step(double now);

    // When step will declare loss; none without a last observation.
    std::optional<double> next_deadline_ref_ms() const;

    InputLockPhase phase;
    // The timeline position predicted at reference time t is
    // anchor_position_ms + (t - anchor_ref_ms).
    double anchor_position_ms = 0.0;
    double anchor_ref_ms = 0.0;
    double drift_variance = 0.0;  // ms²
    std::optional<ObservedTimecode> last_observation;
    std::optional<ObservedTimecode> last_locked;  // latest observation accepted while locked, or that locked

    double tolerance_ms = 10.0;
    double correction_ms = 25.0;
    double lock_window_frames = 5.0;
    double loss_frames = 2.0;
    double loss_extra_ms = 20.0;
    double observation_step_frames = 2.0;  // 2 for MTC (a timecode every two frames), 1 for LTC
    double reacquire_ms = 500.0;
    double provisional_ms = 1000.0;
    std::uint32_t observations_to_lock = 8;
    std::optional<brenovalt_mtc::FrameRate> declared_rate;

    bool lock_reported = false;  // a lock event was returned since the engine was built or the last loss

private:
    brenovalt_mtc::Timecode resolve_rate(brenovalt_mtc::Timecode timecode) const;
    std::optional<InputEvent> on_candidate(std::uint32_t count, const ObservedTimecode& now,
                                           const ObservedTimecode& previous);
    std::optional<InputEvent> on_provisional(const ObservedTimecode& now);
    std::optional<InputEvent> on_locked(std::int32_t excursions, const ObservedTimecode& now);
    InputEvent lock_now(const ObservedTimecode& now);
    double predicted_position(double ref_ms) const { return anchor_position_ms + (ref_ms - anchor_ref_ms); }
};

}  // namespace bv_gateway_core
