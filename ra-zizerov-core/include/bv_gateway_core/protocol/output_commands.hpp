#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bv_gateway_core/protocol/output_kind.hpp"

namespace bv_gateway_core {

// "drone_show" outputs are held to stricter rules by the output engine.
enum class OutputClass : std::uint8_t { DroneShow = 0, General = 1 };

enum class TimelineKind : std::uint8_t { ItemRelative = 0, ShowRelative = 1 };

enum class AnchorState : std::uint8_t { Playing = 0, Paused = 1, Idle = 2 };

// Which output a start drives.
struct OutputDescriptor {
    std::string output_id;
    std::optional<OutputKind> kind;
    // A frame-rate wire label as sent; checked when the legs are resolved.
    std::optional<std::string> frame_rate;
    OutputClass output_class = OutputClass::General;

    friend bool operator==(const OutputDescriptor&, const OutputDescriptor&) = default;
};

// Maps reference time to timeline position.
struct Anchor {
    std::string timeline_id;
    TimelineKind timeline_kind = TimelineKind::ItemRelative;
    std::int64_t brenovalt_reference_time_ms = 0;
    std::int64_t timeline_position_ms = 0;
    // Timeline ms per reference ms.
    double timeline_rate = 0.0;
    AnchorState state = AnchorState::Idle;
    std::optional<std::string> reason;

    friend bool operator==(const Anchor&, const Anchor&) = default;
};

struct SegmentLoop {
    // The key is required on the wire, but its value may be null (none).
    std::optional<std::uint64_t> count;
    std::int64_t restart_at_timeline_ms = 0;
    std::int64_t period_ms = 0;

    friend bool operator==(const SegmentLoop&, const SegmentLoop&) = default;
};

struct Segment {
    std::optional<std::int64_t> ends_at_timeline_ms;
    std::optional<std::string> exit_behavior;
    std::optional<std::int64_t> fade_ms;
    std::optional<std::int64_t> next_start_timeline_ms;
    std::optional<SegmentLoop> loop;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// Reference-clock quality wanted when a start is armed.
struct ArmedRequirements {
    double max_offset_uncertainty_ms = 0.0;
    double max_freq_uncertainty_ppm = 0.0;
    std::uint64_t max_last_sync_age_ms = 0;

    friend bool operator==(const ArmedRequirements&, const ArmedRequirements&) = default;
};

// "output_timeline_start": arm and run one output timeline.
struct OutputTimelineStart {
    std::uint32_t schema = 0;
    std::string display_id;
    std::uint64_t output_seq = 0;
    OutputDescriptor output;
    Anchor anchor;
    std::optional<Segment> segment;
    // None means the engine's default pre-roll.
    std::optional<std::uint64_t> preroll_ms;
    // None means no requirement.
    std::optional<ArmedRequirements> armed_requirements;

    friend bool operator==(const OutputTimelineStart&, const OutputTimelineStart&) = default;
};

// "output_timeline_stop": stop the running output timeline.
struct OutputTimelineStop {
    std::uint32_t schema = 0;
    std::string display_id;
    std::string output_id;
    std::uint64_t output_seq = 0;
    std::optional<std::string> reason;

    friend bool operator==(const OutputTimelineStop&, const OutputTimelineStop&) = default;
};

}  // namespace bv_gateway_core
