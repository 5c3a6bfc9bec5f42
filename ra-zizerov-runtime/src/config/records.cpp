/*
 * Describes the configuration as records: for each section, its keys, the members they fill and
 * the defaults for keys left out. The section records are nested in one top-level record, which
 * callers get from gateway_config() and use to read a parsed document. There is one record per
 * form, TOML and JSON, and they differ only in how a mode of the wrong type is reported. The key
 * names must match those FieldWalk writes, or a saved configuration would not read back the same.
 */
#include "config/records.hpp"

#include <variant>

namespace bv_gateway_runtime::config::records {
namespace {

namespace record = common::record;
namespace json = common::json;

// The labels must stay equal to those of mode_label(), which writes the mode. The table is built
// on the first call and shared afterwards.
const record::Enumeration<Mode>& modes() {
    static const record::Enumeration<Mode> labels({{"generate", Mode::Generate}, {"consume", Mode::Consume}});
    return labels;
}

// Reads the mode through the shared labels, with one extra check for the TOML form.
struct ModeReader {
    using value_type = Mode;
    // Fixed when the record is built, so one reader serves one form only.
    Form form;

    json::Result<Mode> read(const json::Value& value, const record::Options& options = {}) const {
        // Catches values that are neither text nor table before the labels are tried: `mode = 3`
        // in TOML gets this message, while the same value in JSON goes on to modes(). An unknown
        // text passes this check and is judged there.
        if (form == Form::Toml && value.if_string() == nullptr && value.if_object() == nullptr) {
            // The error carries the value it concerns, from which from_json can work out the
            // field's name.
            return json::Error("wanted string or table", &value);
        }
        return modes().read(value, options);
    }
};

using Leg = std::variant<Output::Mtc, Output::Ltc>;

// An output entry: the tagged union of the legs, wrapped as an Output.
struct OutputReader {
    using value_type = Output;

    json::Result<Output> read(const json::Value& value, const record::Options& options = {}) const {
        // Static, so the union is built once and not for each output entry. The value of "kind"
        // picks the alternative, and its labels must match Output::kind_label(). An LTC entry
        // without a device gets "", which the configuration check treats as the default audio
        // device.
        static const record::TaggedUnion<Leg> legs(
            "Output", "kind",
            {record::alternative<Leg>(
                 "mtc",
                 record::Record<Output::Mtc>("Mtc",
                                             {
                                                 record::optional("port", &Output::Mtc::port),
                                                 record::optional("virtual_port", &Output::Mtc::virtual_port),
                                                 record::optional("frame_rate", &Output::Mtc::frame_rate),
                                             })),
             record::alternative<Leg>(
                 "ltc", record::Record<Output::Ltc>(
                            "Ltc", {
                                       record::defaulted("device", &Output::Ltc::device, ""),
                                       record::optional("frame_rate", &Output::Ltc::frame_rate),
                                       record::defaulted("differential", &Output::Ltc::differential, false),
                                   }))});
        auto leg = legs.read(value, options);
        // The failure is passed on as it is, so the error still points at the value inside the
        // entry.
        if (!leg) return std::move(leg).error();
        Output output;
        output.leg = std::move(leg).value();
        return output;
    }
};

// The defaults come from a default-constructed Authority, so they are stated once, in the model.
// Changing one there changes what a file without that key means. The two tokens are optional, not
// defaulted, because resolve_token() and the walk tell absent from present.
record::Record<Authority> authority() {
    const Authority defaults;
    return record::Record<Authority>(
        "Authority", {
                         record::defaulted("url", &Authority::url, defaults.url),
                         record::optional("token", &Authority::token),
                         record::optional("device_token", &Authority::device_token),
                         record::defaulted("display_id", &Authority::display_id, defaults.display_id),
                         record::defaulted("connector_id", &Authority::connector_id, defaults.connector_id),
                         record::defaulted("heartbeat_s", &Authority::heartbeat_s, defaults.heartbeat_s),
                     });
}

// Without defaults: each key here may be absent, and effective_outputs() relies on that to tell
// whether an MTC output was asked for.
record::Record<Midi> midi() {
    return record::Record<Midi>("Midi", {
                                            record::optional("port", &Midi::port),
                                            record::optional("virtual_port", &Midi::virtual_port),
                                            record::optional("frame_rate", &Midi::frame_rate),
                                            record::optional("midi_in", &Midi::midi_in),
                                        });
}

// Only differential_output has a default, since a plain bool cannot record that its key was
// missing.
record::Record<Audio> audio() {
    const Audio defaults;
    return record::Record<Audio>("Audio",
                                 {
                                     record::optional("output_device", &Audio::output_device),
                                     record::optional("frame_rate", &Audio::frame_rate),
                                     record::optional("input_device", &Audio::input_device),
                                     record::defaulted("differential_output", &Audio::differential_output,
                                                       defaults.differential_output),
                                 });
}

// Both transport URLs and the service URL stay absent when not given; the fallback for
// config_plane_url is applied later, by resolve_config_plane_url(), and so never ends up in a
// saved file.
record::Record<Bvtime> bvtime() {
    const Bvtime defaults;
    return record::Record<Bvtime>(
        "Bvtime",
        {
            record::optional("wt_url", &Bvtime::wt_url),
            record::optional("ws_url", &Bvtime::ws_url),
            record::defaulted("config_plane", &Bvtime::config_plane, defaults.config_plane),
            record::optional("config_plane_url", &Bvtime::config_plane_url),
            record::defaulted("skip_cert_verify", &Bvtime::skip_cert_verify, defaults.skip_cert_verify),
            record::defaulted("manual_clock", &Bvtime::manual_clock, defaults.manual_clock),
        });
}

// The texts are kept as written: effective_consume_media_id() trims the id on use, and the frame
// rate is checked untrimmed.
record::Record<Consume> consume() {
    const Consume defaults;
    return record::Record<Consume>("Consume",
                                   {
                                       record::optional("media_id", &Consume::media_id),
                                       record::defaulted("timecode_offset_ms", &Consume::timecode_offset_ms,
                                                         defaults.timecode_offset_ms),
                                       record::optional("frame_rate", &Consume::frame_rate),
                                   });
}

// Each key has a default, so an empty section reads the same as a missing one.
record::Record<Web> web() {
    const Web defaults;
    return record::Record<Web>("Web", {
                                          record::defaulted("enabled", &Web::enabled, defaults.enabled),
                                          record::defaulted("bind", &Web::bind, defaults.bind),
                                          record::defaulted("port", &Web::port, defaults.port),
                                      });
}

// Only mode and authority must be given. A missing section takes a default-constructed value, the
// same result its record gives for an empty one. Outputs default to an empty list, which lets
// effective_outputs() fall back to the midi and audio keys. A new section needs a line here, a
// record above and a matching part in FieldWalk.
record::Record<GatewayConfig> gateway_config_for(Form form) {
    return record::Record<GatewayConfig>(
        "GatewayConfig",
        {
            record::required("mode", &GatewayConfig::mode, ModeReader{form}),
            record::required("authority", &GatewayConfig::authority, authority()),
            record::defaulted("outputs", &GatewayConfig::outputs, {}, record::sequence(OutputReader{})),
            record::defaulted("midi", &GatewayConfig::midi, Midi{}, midi()),
            record::defaulted("audio", &GatewayConfig::audio, Audio{}, audio()),
            record::defaulted("bvtime", &GatewayConfig::bvtime, Bvtime{}, bvtime()),
            record::defaulted("consume", &GatewayConfig::consume, Consume{}, consume()),
            record::defaulted("web", &GatewayConfig::web, Web{}, web()),
        });
}

}  // namespace

// The first call builds both records, whichever form it asks for; later calls only choose. The
// statics live until the program ends, so callers may keep the reference.
const record::Record<GatewayConfig>& gateway_config(Form form) {
    static const record::Record<GatewayConfig> toml = gateway_config_for(Form::Toml);
    static const record::Record<GatewayConfig> json = gateway_config_for(Form::Json);
    return form == Form::Toml ? toml : json;
}

}  // namespace bv_gateway_runtime::config::records
