/*
 * Describes how the JSON bodies of the timeline start and stop commands map onto their structs.
 * Each table ties a key to a member and says whether it must be present; enum fields add a label
 * table and nested objects a table of their own. The two outer tables are what the control message
 * union looks up, and the start table pulls in the inner ones. Every table is a function-local
 * static built on first use, so no initialization order between source files has to be arranged.
 */
#include "bv_gateway_core/protocol/output_commands.hpp"
#include "protocol/records.hpp"

namespace bv_gateway_core::records {
namespace {

namespace record = common::record;

// Labelled by the same table the writers use.
const record::Enumeration<OutputKind>& output_kinds() {
    static const record::Enumeration<OutputKind> labels(labelled<OutputKind>());
    return labels;
}

const record::Enumeration<OutputClass>& output_classes() {
    // These labels are part of the wire format and are spelled out by hand, so a new enumerator
    // cannot be read until it gets a pair here.
    static const record::Enumeration<OutputClass> labels(
        {{"drone_show", OutputClass::DroneShow}, {"general", OutputClass::General}});
    return labels;
}

const record::Enumeration<TimelineKind>& timeline_kinds() {
    // Says what the timeline belongs to; the anchor table demands one of these two labels.
    static const record::Enumeration<TimelineKind> labels(
        {{"item_relative", TimelineKind::ItemRelative}, {"show_relative", TimelineKind::ShowRelative}});
    return labels;
}

const record::Enumeration<AnchorState>& anchor_states() {
    static const record::Enumeration<AnchorState> labels(
        {{"playing", AnchorState::Playing}, {"paused", AnchorState::Paused}, {"idle", AnchorState::Idle}});
    return labels;
}

const record::Record<OutputDescriptor>& output_descriptor() {
    // The strings are the keys on the wire: renaming a member is harmless, renaming a key breaks
    // senders. Kind and frame_rate are optional separately, so a descriptor with only one of them
    // gets through this table and is refused later by resolve_legs.
    static const record::Record<OutputDescriptor> fields(
        "OutputDescriptor",
        {
            record::required("output_id", &OutputDescriptor::output_id),
            record::optional("kind", &OutputDescriptor::kind, output_kinds()),
            record::optional("frame_rate", &OutputDescriptor::frame_rate),
            record::required("output_class", &OutputDescriptor::output_class, output_classes()),
        });
    return fields;
}

const record::Record<Anchor>& anchor() {
    // Only reason may be left out. Time, position, rate and state are needed together, because a
    // position means little without the reference time it holds for.
    static const record::Record<Anchor> fields(
        "Anchor", {
                      record::required("timeline_id", &Anchor::timeline_id),
                      record::required("timeline_kind", &Anchor::timeline_kind, timeline_kinds()),
                      record::required("brenovalt_reference_time_ms", &Anchor::brenovalt_reference_time_ms),
                      record::required("timeline_position_ms", &Anchor::timeline_position_ms),
                      record::required("timeline_rate", &Anchor::timeline_rate),
                      record::required("state", &Anchor::state, anchor_states()),
                      record::optional("reason", &Anchor::reason),
                  });
    return fields;
}

const record::Record<SegmentLoop>& segment_loop() {
    // The count is declared nullable, a different rule from the optional used in the segment
    // table, so the two should not be swapped casually. The restart point and the period are
    // required as soon as a loop is given.
    static const record::Record<SegmentLoop> fields(
        "SegmentLoop", {
                           record::nullable("count", &SegmentLoop::count),
                           record::required("restart_at_timeline_ms", &SegmentLoop::restart_at_timeline_ms),
                           record::required("period_ms", &SegmentLoop::period_ms),
                       });
    return fields;
}

const record::Record<Segment>& segment() {
    // With all rows optional, this table asks for no particular key, so code using a segment must
    // cope with each field being absent. The loop is the one nested object.
    static const record::Record<Segment> fields(
        "Segment", {
                       record::optional("ends_at_timeline_ms", &Segment::ends_at_timeline_ms),
                       record::optional("exit_behavior", &Segment::exit_behavior),
                       record::optional("fade_ms", &Segment::fade_ms),
                       record::optional("next_start_timeline_ms", &Segment::next_start_timeline_ms),
                       record::optional("loop", &Segment::loop, segment_loop()),
                   });
    return fields;
}

const record::Record<ArmedRequirements>& armed_requirements() {
    // The block as a whole is optional in the start command, but once present it must carry all
    // three limits; a partial set is not accepted.
    static const record::Record<ArmedRequirements> fields(
        "ArmedRequirements",
        {
            record::required("max_offset_uncertainty_ms", &ArmedRequirements::max_offset_uncertainty_ms),
            record::required("max_freq_uncertainty_ppm", &ArmedRequirements::max_freq_uncertainty_ppm),
            record::required("max_last_sync_age_ms", &ArmedRequirements::max_last_sync_age_ms),
        });
    return fields;
}

}  // namespace

const record::Record<OutputTimelineStart>& output_timeline_start() {
    // Evaluating the rows calls the inner table functions, so those statics are complete before
    // this one and, by the language rules, destroyed after it. The tables must not form a cycle:
    // one that reached itself would re-enter its own initialization, which is undefined behaviour.
    static const record::Record<OutputTimelineStart> fields(
        "OutputTimelineStart",
        {
            record::required("schema", &OutputTimelineStart::schema),
            record::required("display_id", &OutputTimelineStart::display_id),
            record::required("output_seq", &OutputTimelineStart::output_seq),
            record::required("output", &OutputTimelineStart::output, output_descriptor()),
            record::required("anchor", &OutputTimelineStart::anchor, anchor()),
            record::optional("segment", &OutputTimelineStart::segment, segment()),
            record::optional("preroll_ms", &OutputTimelineStart::preroll_ms),
            record::optional("armed_requirements", &OutputTimelineStart::armed_requirements,
                             armed_requirements()),
        });
    return fields;
}

const record::Record<OutputTimelineStop>& output_timeline_stop() {
    // Names the output directly by output_id, whereas the start command carries it inside the
    // output descriptor. Both commands require output_seq, and the reason may be omitted.
    static const record::Record<OutputTimelineStop> fields(
        "OutputTimelineStop", {
                                  record::required("schema", &OutputTimelineStop::schema),
                                  record::required("display_id", &OutputTimelineStop::display_id),
                                  record::required("output_id", &OutputTimelineStop::output_id),
                                  record::required("output_seq", &OutputTimelineStop::output_seq),
                                  record::optional("reason", &OutputTimelineStop::reason),
                              });
    return fields;
}

}  // namespace bv_gateway_core::records
