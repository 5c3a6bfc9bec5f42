// The JSON form of a configuration: same keys and omissions as the file.
#include "bv_gateway_runtime/config/model.hpp"

namespace bv_gateway_runtime {
namespace {

using nlohmann::json;

void put_optional(json& object, const char* key, const std::optional<std::string>& text) {
    if (text) object[key] = *text;
}

json authority_json(const Authority& authority) {
    json object = json::object();
    object["url"] = authority.url;
    put_optional(object, "token", authority.token);
    put_optional(object, "device_token", authority.device_token);
    object["display_id"] = authority.display_id;
    object["connector_id"] = authority.connector_id;
    object["heartbeat_s"] = authority.heartbeat_s;
    return object;
}

json output_json(const Output& output) {
    json object = json::object();
    object["kind"] = output.kind_label();
    if (const auto* mtc = output.mtc()) {
        put_optional(object, "port", mtc->port);
        put_optional(object, "virtual_port", mtc->virtual_port);
        put_optional(object, "frame_rate", mtc->frame_rate);
    } else {
        const auto& ltc = *output.ltc();
        object["device"] = ltc.device;
        put_optional(object, "frame_rate", ltc.frame_rate);
        object["differential"] = ltc.differential;
    }
    return object;
}

json midi_json(const Midi& midi) {
    json object = json::object();
    put_optional(object, "port", midi.port);
    put_optional(object, "virtual_port", midi.virtual_port);
    put_optional(object, "frame_rate", midi.frame_rate);
    put_optional(object, "midi_in", midi.midi_in);
    return object;
}

json audio_json(const Audio& audio) {
    json object = json::object();
    put_optional(object, "output_device", audio.output_device);
    put_optional(object, "frame_rate", audio.frame_rate);
    put_optional(object, "input_device", audio.input_device);
    object["differential_output"] = audio.differential_output;
    return object;
}

json bvtime_json(const Bvtime& bvtime) {
    json object = json::object();
    put_optional(object, "wt_url", bvtime.wt_url);
    put_optional(object, "ws_url", bvtime.ws_url);
    object["config_plane"] = bvtime.config_plane;
    put_optional(object, "config_plane_url", bvtime.config_plane_url);
    object["skip_cert_verify"] = bvtime.skip_cert_verify;
    object["manual_clock"] = bvtime.manual_clock;
    return object;
}

json consume_json(const Consume& consume) {
    json object = json::object();
    put_optional(object, "media_id", consume.media_id);
    object["timecode_offset_ms"] = consume.timecode_offset_ms;
    put_optional(object, "frame_rate", consume.frame_rate);
    return object;
}

json web_json(const Web& web) {
    json object = json::object();
    object["enabled"] = web.enabled;
    object["bind"] = web.bind;
    object["port"] = web.port;
    return object;
}

}  // namespace

json GatewayConfig::serialize() const {
    json object = json::object();
    object["mode"] = mode_label(mode);
    object["authority"] = authority_json(authority);
    if (!outputs.empty()) {
        json list = json::array();
        for (const auto& output : outputs)
            list.push_back(output_json(output));
        object["outputs"] = std::move(list);
    }
    object["midi"] = midi_json(midi);
    object["audio"] = audio_json(audio);
    object["bvtime"] = bvtime_json(bvtime);
    object["consume"] = consume_json(consume);
    object["web"] = web_json(web);
    return object;
}

}  // namespace bv_gateway_runtime
