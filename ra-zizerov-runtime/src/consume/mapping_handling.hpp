#pragma once

#include <optional>

#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/consume/uplink.hpp"

namespace bv_gateway_runtime::consume {

// A commanded mapping on a running connection: judged, logged, then stored,
// applied, refused or turned into a restart request. Gives the re-assertion
// an applied change calls for.
std::optional<Outgoing> handle_commanded_mapping(const ConsumeConfig& config, Uplink& uplink,
                                                 const SharedInputEngine& engine, const RefClock& clock,
                                                 const bv_gateway_core::MediaMapping& mapping);

}  // namespace bv_gateway_runtime::consume
