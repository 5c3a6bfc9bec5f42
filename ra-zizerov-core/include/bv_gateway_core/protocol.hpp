#pragma once

// The authority wire model: control messages down, output status and clock
// quality up.
#include "bv_gateway_core/protocol/source_clock.hpp"
#include "bv_gateway_core/protocol/control_message.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_core/protocol/output_commands.hpp"
#include "bv_gateway_core/protocol/output_kind.hpp"
#include "bv_gateway_core/protocol/source_control.hpp"
#include "bv_gateway_core/protocol/status.hpp"
