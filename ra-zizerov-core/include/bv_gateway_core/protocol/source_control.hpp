#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bv_gateway_core/protocol/media_mapping.hpp"

namespace bv_gateway_core {

// "source_disconnect": the authority ends the connection.
struct SourceDisconnect {
    std::optional<std::string> reason;
    // 0 when the key is absent; an explicit null does not read.
    std::uint64_t retry_after_ms = 0;

    friend bool operator==(const SourceDisconnect&, const SourceDisconnect&) = default;
};

// "source_resync_request": the authority asks for the current state again.
struct SourceResyncRequest {
    std::optional<std::string> reason;

    friend bool operator==(const SourceResyncRequest&, const SourceResyncRequest&) = default;
};

struct TimelinePolicy {
    std::optional<std::uint64_t> heartbeat_interval_ms;
    // Read and carried; nothing depends on it.
    std::optional<double> correction_threshold_ms;

    friend bool operator==(const TimelinePolicy&, const TimelinePolicy&) = default;
};

// "source_config": policy figures and the commanded media mapping.
struct SourceConfig {
    std::optional<TimelinePolicy> timeline_policy;
    // None also when the value given does not read as a mapping.
    std::optional<MediaMapping> media_mapping;

    friend bool operator==(const SourceConfig&, const SourceConfig&) = default;
};

}  // namespace bv_gateway_core
