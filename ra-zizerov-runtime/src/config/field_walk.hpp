/*
 * Passes a GatewayConfig to a caller-supplied writer as a series of calls, so that a writer needs
 * no knowledge of the model. The writer carries the position: a value belongs to the table or list
 * entry announced last, or to the document root when none was announced yet. Values go out raw,
 * without the trimming and fallbacks that sessions apply.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bv_gateway_runtime/config/model.hpp"

namespace bv_gateway_runtime::config {

// Tells a writer every field of a configuration in declared key order: each
// section as table(name), each output entry as list_entry("outputs"), and
// each value as text, boolean or integer. Absent optional texts are left out.
// The TOML and JSON writers both walk it, so the two forms always carry the
// same keys and omissions.
template <class Writer>
class FieldWalk {
public:
    explicit FieldWalk(Writer& writer) : w_(writer) {}

    void walk(const GatewayConfig& config) {
        // Must come before the first table call: after one, the writer would place the key inside
        // that section.
        w_.text("mode", mode_label(config.mode));

        const Authority& authority = config.authority;
        w_.table("authority");
        w_.text("url", authority.url);
        optional_text("token", authority.token);
        optional_text("device_token", authority.device_token);
        w_.text("display_id", authority.display_id);
        w_.text("connector_id", authority.connector_id);
        w_.integer("heartbeat_s", authority.heartbeat_s);

        // Walks the stored list, not effective_outputs(): a configuration with only midi.port set
        // gives no outputs entry and keeps its port under midi.
        for (const Output& output : config.outputs)
            walk(output);

        w_.table("midi");
        optional_text("port", config.midi.port);
        optional_text("virtual_port", config.midi.virtual_port);
        optional_text("frame_rate", config.midi.frame_rate);
        optional_text("midi_in", config.midi.midi_in);

        w_.table("audio");
        optional_text("output_device", config.audio.output_device);
        optional_text("frame_rate", config.audio.frame_rate);
        optional_text("input_device", config.audio.input_device);
        w_.boolean("differential_output", config.audio.differential_output);

        const Bvtime& bvtime = config.bvtime;
        w_.table("bvtime");
        optional_text("wt_url", bvtime.wt_url);
        optional_text("ws_url", bvtime.ws_url);
        w_.boolean("config_plane", bvtime.config_plane);
        optional_text("config_plane_url", bvtime.config_plane_url);
        w_.boolean("skip_cert_verify", bvtime.skip_cert_verify);
        w_.boolean("manual_clock", bvtime.manual_clock);

        w_.table("consume");
        optional_text("media_id", config.consume.media_id);
        w_.integer("timecode_offset_ms", config.consume.timecode_offset_ms);
        optional_text("frame_rate", config.consume.frame_rate);

        w_.table("web");
        w_.boolean("enabled", config.web.enabled);
        w_.text("bind", config.web.bind);
        w_.integer("port", config.web.port);
    }

private:
    void walk(const Output& output) {
        w_.list_entry("outputs");
        w_.text("kind", output.kind_label());
        // The else branch dereferences ltc() unchecked, which relies on a leg being either Mtc or
        // Ltc. A third kind needs its own branch here.
        if (const auto* mtc = output.mtc()) {
            optional_text("port", mtc->port);
            optional_text("virtual_port", mtc->virtual_port);
            optional_text("frame_rate", mtc->frame_rate);
        } else {
            const auto& ltc = *output.ltc();
            w_.text("device", ltc.device);
            optional_text("frame_rate", ltc.frame_rate);
            w_.boolean("differential", ltc.differential);
        }
    }

    // Only absence drops the key. A text that is present but empty is still written as "", so the
    // two states stay distinct in the output.
    void optional_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) w_.text(key, *value);
    }

    // Borrowed: the writer must outlive the walk, and the caller collects the result from it
    // afterwards.
    Writer& w_;
};

}  // namespace bv_gateway_runtime::config
