/*
 * Builds the tables by which source disconnect, resync and configuration messages and the media
 * mapping are read, and gives the mapping a second reader that cannot fail. Tables are
 * function-local statics, made on the first call and handed out by reference, so a record that
 * nests another calls its function and gets a finished table whatever the order of use. The
 * mapping field of the source configuration goes through the lenient reader, which uses the same
 * table as a strict read and turns an error into no mapping.
 */
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_core/protocol/source_control.hpp"
#include "protocol/records.hpp"

namespace bv_gateway_core {
namespace records {
namespace {

namespace record = common::record;

// labelled() casts the codes 0, 1, 2 and so on to MappingMode, so the enumerators must run from 0
// without gaps for labels and values to match.
const record::Enumeration<MappingMode>& mapping_modes() {
    static const record::Enumeration<MappingMode> labels(labelled<MappingMode>());
    return labels;
}

// A show_ref without its show_id makes the whole mapping fail, which a source_config then reads as
// no mapping.
const record::Record<ShowRef>& show_ref() {
    static const record::Record<ShowRef> fields("ShowRef",
                                                {
                                                    record::required("show_id", &ShowRef::show_id),
                                                    record::optional("plan_version", &ShowRef::plan_version),
                                                });
    return fields;
}

// In the positional form [5] sets heartbeat_interval_ms; swapping the two entries would change
// that meaning without touching the object form.
const record::Record<TimelinePolicy>& timeline_policy() {
    static const record::Record<TimelinePolicy> fields(
        "TimelinePolicy",
        {
            record::optional("heartbeat_interval_ms", &TimelinePolicy::heartbeat_interval_ms),
            record::optional("correction_threshold_ms", &TimelinePolicy::correction_threshold_ms),
        });
    return fields;
}

// "media_mapping" never fails its message: a value that is not a mapping
// reads as none. Given twice, it still fails as a duplicate field.
record::Field<SourceConfig> lenient_media_mapping_field() {
    // Built by hand from a read step and a reset step, since the read must go through
    // lenient_media_mapping and not through a nested record.
    return record::Field<SourceConfig>(
        "media_mapping", record::Presence::Optional,
        [](const common::json::Value& value, SourceConfig& into,
           const record::Options&) -> common::json::Status {
            // The message's own read options are not passed on: the mapping is read under the
            // options lenient_media_mapping picks.
            into.media_mapping = lenient_media_mapping(value);
            // Success is reported even when the mapping was dropped, so the remaining fields are
            // still read.
            return {};
        },
        [](SourceConfig& into) { into.media_mapping.reset(); });
}

}  // namespace

const record::Record<MediaMapping>& media_mapping() {
    static const record::Record<MediaMapping> fields(
        "MediaMapping", {
                            record::required("mapping_seq", &MediaMapping::mapping_seq),
                            record::required("mode", &MediaMapping::mode, mapping_modes()),
                            record::optional("media_id", &MediaMapping::media_id),
                            record::optional("timecode_offset_ms", &MediaMapping::timecode_offset_ms),
                            record::optional("frame_rate", &MediaMapping::frame_rate),
                            record::optional("show_ref", &MediaMapping::show_ref, show_ref()),
                        });
    return fields;
}

// A missing retry_after_ms reads as 0, but an explicit null is an error, unlike for the optional
// reason.
const record::Record<SourceDisconnect>& source_disconnect() {
    static const record::Record<SourceDisconnect> fields(
        "SourceDisconnect", {
                                record::optional("reason", &SourceDisconnect::reason),
                                record::defaulted("retry_after_ms", &SourceDisconnect::retry_after_ms, 0),
                            });
    return fields;
}

const record::Record<SourceResyncRequest>& source_resync_request() {
    static const record::Record<SourceResyncRequest> fields(
        "SourceResyncRequest", {
                                   record::optional("reason", &SourceResyncRequest::reason),
                               });
    return fields;
}

// The two fields differ in strictness: a malformed timeline_policy such as "fast" fails the
// message, a malformed mapping does not.
const record::Record<SourceConfig>& source_config() {
    static const record::Record<SourceConfig> fields(
        "SourceConfig",
        {
            record::optional("timeline_policy", &SourceConfig::timeline_policy, timeline_policy()),
            lenient_media_mapping_field(),
        });
    return fields;
}

}  // namespace records

std::optional<MediaMapping> lenient_media_mapping(const common::json::Value& value) {
    // Read as a whole generic document is read, whose mode takes no empty
    // object in its one-member form.
    auto mapping = records::media_mapping().read(value, common::record::Options::document());
    // The error is dropped here, so a caller cannot tell a null from a mapping with a missing
    // mode.
    if (!mapping) return std::nullopt;
    return std::move(mapping).value();
}

}  // namespace bv_gateway_core
