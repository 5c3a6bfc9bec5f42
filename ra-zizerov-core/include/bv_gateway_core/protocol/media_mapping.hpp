#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

#include "bv_gateway_core/protocol/labels.hpp"
namespace bv_gateway_core {

enum class MappingMode : std::uint8_t {
    // The mapping's media id, offset and frame rate are in force.
    Cloud = 0,
    // The configured media id, offset and frame rate stay in force.
    Local = 1,
    // No source timeline is asserted while this mapping holds.
    Suspended = 2,
};

// Its wire labels (labels.hpp).
constexpr common::LabelTable<MappingMode, 3> wire_labels(MappingMode) {
    return {{"cloud", "local", "suspended"}};
}

struct ShowRef {
    std::string show_id;
    std::optional<std::uint64_t> plan_version;

    friend bool operator==(const ShowRef&, const ShowRef&) = default;
};

// The media mapping commanded by the authority. It always travels and is
// replaced whole.
struct MediaMapping {
    std::uint64_t mapping_seq = 0;
    MappingMode mode = MappingMode::Cloud;
    std::optional<std::string> media_id;
    // Media position = timecode position minus this offset.
    std::optional<std::int64_t> timecode_offset_ms;
    // A frame-rate wire label as commanded, unchecked here.
    std::optional<std::string> frame_rate;
    std::optional<ShowRef> show_ref;

    friend bool operator==(const MediaMapping&, const MediaMapping&) = default;
};

// Reads the "media_mapping" of a "source_config": none when the value, of
// whatever kind, does not read as a mapping (the reason is dropped). In its
// one-member object form the mode's member value must be null.
std::optional<MediaMapping> lenient_media_mapping(const common::json::Value& value);

}  // namespace bv_gateway_core
