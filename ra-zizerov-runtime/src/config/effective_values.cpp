// The values sessions use in place of the raw keys.
#include "bv_gateway_runtime/config/model.hpp"
#include "common/text.hpp"
#include "support/environment.hpp"

namespace bv_gateway_runtime {
namespace {

// Client-configuration service used when `bvtime.config_plane_url` is not set.
constexpr std::string_view kDefaultConfigPlaneUrl = "https://config.brenovalt.example/v1/client-config";

// Tests for empty, not blank: a text of spaces counts as present.
bool present_and_not_empty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

}  // namespace

// The view may point into this output's own frame_rate text, so it must not outlive the output. An
// absent or blank rate gives "30", and " 25 " gives "25".
std::string_view Output::frame_rate_label() const {
    const auto& rate = frame_rate();
    if (!rate) return "30";
    const std::string_view trimmed = common::text::trim(*rate);
    return trimmed.empty() ? std::string_view("30") : trimmed;
}

// The config_plane switch wins: when it is off the result is none, even with a URL set.
std::optional<std::string> Bvtime::resolve_config_plane_url() const {
    if (!config_plane) return std::nullopt;
    if (config_plane_url && !common::text::is_blank(*config_plane_url)) {
        return std::string(common::text::trim(*config_plane_url));
    }
    return std::string(kDefaultConfigPlaneUrl);
}

// Outputs that are listed win outright, and the midi and audio keys are then not looked at.
// Otherwise those keys give at most two entries, MTC before LTC. A frame_rate without a port or
// device makes no entry.
std::vector<Output> GatewayConfig::effective_outputs() const {
    if (!outputs.empty()) return outputs;
    std::vector<Output> legacy;
    if (midi.port || midi.virtual_port) {
        legacy.push_back(Output{Output::Mtc{midi.port, midi.virtual_port, midi.frame_rate}});
    }
    if (audio.output_device) {
        legacy.push_back(
            Output{Output::Ltc{*audio.output_device, audio.frame_rate, audio.differential_output}});
    }
    return legacy;
}

// The outputs must be worked out before the resets, because effective_outputs() reads the very
// keys cleared below. A second call changes nothing. The source keys midi_in and input_device
// stay.
void GatewayConfig::normalize() {
    outputs = effective_outputs();
    midi.port.reset();
    midi.virtual_port.reset();
    midi.frame_rate.reset();
    audio.output_device.reset();
    audio.frame_rate.reset();
    audio.differential_output = false;
}

// The environment goes before authority.token.
std::optional<std::string> GatewayConfig::resolve_token() const {
    // An override that is not valid text counts as unset.
    if (auto overridden = support::read_env("BV_GATEWAY_TOKEN", support::EnvRule::kNonEmptyText)) {
        return overridden;
    }
    if (present_and_not_empty(authority.token)) return authority.token;
    return std::nullopt;
}

// A device token counts only while no plain token resolves, so setting BV_GATEWAY_TOKEN turns this
// false.
bool GatewayConfig::provisioned() const {
    return !resolve_token() && present_and_not_empty(authority.device_token);
}

std::optional<std::string> GatewayConfig::effective_consume_media_id() const {
    if (!consume.media_id) return std::nullopt;
    const std::string_view trimmed = common::text::trim(*consume.media_id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace bv_gateway_runtime
