#pragma once

#include <memory>
#include <optional>
#include <string>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/input/input_engine.hpp"
#include "bv_gateway_runtime/consume/mapping_cell.hpp"
#include "bv_gateway_runtime/engines.hpp"
#include "bv_gateway_runtime/session/settings.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime::consume {

// The settings of one consume session. Copies share the session settings'
// monitor and credential caches, and the mapping holder's state.
struct ConsumeConfig {
    session::SessionConfig session_config;
    // Trimmed; none when blank.
    std::optional<std::string> local_media_id;
    MappingCell mapping;
    double timecode_offset_ms = 0.0;
    // The rate this session declared when it was set up; fixed for the session.
    std::optional<brenovalt_mtc::FrameRate> session_rate;
    // The locally configured rate.
    std::optional<brenovalt_mtc::FrameRate> configured_rate;
};

}  // namespace bv_gateway_runtime::consume
