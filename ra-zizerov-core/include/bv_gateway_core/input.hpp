#pragma once

// The input engine: locks onto observed timecode.
#include "bv_gateway_core/input/input_engine.hpp"
#include "bv_gateway_core/input/input_event.hpp"
#include "bv_gateway_core/input/input_lock_phase.hpp"
