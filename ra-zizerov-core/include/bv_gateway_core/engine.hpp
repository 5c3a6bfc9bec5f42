#pragma once

// The output engine: commanded output timelines to due MIDI events and LTC
// leg positions.
#include "bv_gateway_core/engine/applied.hpp"
#include "bv_gateway_core/engine/frame_timecode.hpp"
#include "bv_gateway_core/engine/leg_position.hpp"
#include "bv_gateway_core/engine/loop_mapping.hpp"
#include "bv_gateway_core/engine/midi_event.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_core/engine/output_id.hpp"
#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_core/engine/output_plan.hpp"
#include "bv_gateway_core/engine/reason_codes.hpp"
#include "bv_gateway_core/engine/roll_state.hpp"
#include "bv_gateway_core/engine/timeline_anchor.hpp"
