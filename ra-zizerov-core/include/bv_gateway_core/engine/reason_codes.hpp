/*
 * Gives each reason code one spelling as a view of a string literal, whose static storage lets
 * LegRefusal and RollState::Stopped keep a bare string_view without owning the text or outliving
 * it.
 */
#pragma once

#include <string_view>

// Reason codes the output engine and leg resolution refuse or stop with.
namespace bv_gateway_core::engine::reason {

inline constexpr std::string_view kUnsupportedTimelineMath = "unsupported_timeline_math";
inline constexpr std::string_view kRefusedNewTimelineWhileRolling = "refused_new_timeline_while_rolling";
inline constexpr std::string_view kRefusedSeekStep = "refused_seek_step";
inline constexpr std::string_view kRefusedPauseDroneClass = "refused_pause_drone_class";
inline constexpr std::string_view kLoopUnsupportedUnderLockedOutput = "loop_unsupported_under_locked_output";
// This code and the next two are those a LegRefusal carries.
inline constexpr std::string_view kNoOutputLegs = "no_output_legs";
inline constexpr std::string_view kUnsupportedFrameRate = "unsupported_frame_rate";
inline constexpr std::string_view kArmedRequirementsUnmet = "armed_requirements_unmet";

// These last two end a roll: RollState::Stopped holds one as its reason.
inline constexpr std::string_view kOperatorStop = "operator_stop";
inline constexpr std::string_view kShowComplete = "show_complete";

}  // namespace bv_gateway_core::engine::reason
