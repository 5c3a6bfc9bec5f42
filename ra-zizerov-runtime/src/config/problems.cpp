// The check of a configuration into the sentences shown to the operator.
#include <algorithm>

#include <fmt/format.h>

#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_runtime/config/model.hpp"
#include "common/text.hpp"

namespace bv_gateway_runtime {
namespace {

bool starts_with_ws_scheme(std::string_view url) {
    return url.starts_with("ws://") || url.starts_with("wss://");
}

// What two outputs must not share.
std::string device_key(const Output& output) {
    // The kind of device is part of the key, so a MIDI port 'A' and a virtual port 'A' do not
    // clash. With both port and virtual_port set, the port decides.
    if (const auto* mtc = output.mtc()) {
        if (mtc->port) return fmt::format("MIDI port '{}'", *mtc->port);
        // An output with neither name gets this fallback, so two such outputs clash with each
        // other.
        return fmt::format("virtual port '{}'", mtc->virtual_port.value_or("Brenovalt TC"));
    }
    const auto& device = output.ltc()->device;
    // Blank names all mean one device: outputs with "" and " " share this key.
    if (common::text::is_blank(device)) return "the default audio device";
    return fmt::format("audio device '{}'", device);
}

std::string not_a_frame_rate(std::string_view key, std::string_view label) {
    return fmt::format("{} '{}' is not one of 24 | 25 | 29.97DF | 29.97NDF | 30", key, label);
}

bool is_wire_label(std::string_view label) {
    return brenovalt_mtc::frame_rate_from_wire_label(label).has_value();
}

// What is required depends on the credential: a pairing through device_token lifts the need for a
// URL, a display id and a token.
void check_authority(const GatewayConfig& config, std::vector<std::string>& problems) {
    const std::optional<std::string> token = config.resolve_token();
    const auto& authority = config.authority;
    // The same rule as provisioned(), written out here because the resolved token is needed again
    // below.
    const bool paired = !token && authority.device_token && !authority.device_token->empty();
    const bool url_blank = common::text::is_blank(authority.url);
    // Pairing excuses a missing URL, not a wrong one: a URL that is given must have the right
    // scheme in both cases.
    if (!paired && url_blank) {
        problems.emplace_back("authority.url is required (or link the bridge via pairing)");
    } else if (!url_blank && !starts_with_ws_scheme(authority.url)) {
        problems.emplace_back("authority.url must be a ws:// or wss:// endpoint");
    }
    if (paired) return;  // the credential exchange supplies the display id
    if (common::text::is_blank(authority.display_id))
        problems.emplace_back("authority.display_id is required");
    if (!token) {
        problems.emplace_back(
            "a credential is required: link the bridge via pairing, or set authority.token / "
            "BV_GATEWAY_TOKEN");
    }
}

// Checked even while config_plane is off. Absent is fine, but blank is reported, although
// resolve_config_plane_url() would use the default for it.
void check_config_plane_url(const Bvtime& bvtime, std::vector<std::string>& problems) {
    if (!bvtime.config_plane_url) return;
    const std::string_view url = common::text::trim(*bvtime.config_plane_url);
    if (url.empty()) {
        problems.emplace_back("bvtime.config_plane_url is empty \u2014 remove it to use the default");
    } else if (!url.starts_with("http://") && !url.starts_with("https://")) {
        problems.emplace_back("bvtime.config_plane_url must be an http:// or https:// endpoint");
    }
}

// Adds a problem for each repeat, not for the first use: three outputs on one device give problems
// for the second and third.
void check_output_devices(const std::vector<Output>& outputs, std::vector<std::string>& problems) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto label = fmt::format("outputs[{}]", i);
        if (const auto* mtc = outputs[i].mtc(); mtc != nullptr && mtc->port && mtc->virtual_port) {
            problems.push_back(fmt::format("{}: port and virtual_port are mutually exclusive", label));
        }
        std::string key = device_key(outputs[i]);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            problems.push_back(
                fmt::format("{}: {} is already used by another output \u2014 two legs on one device sum into "
                            "a signal that "
                            "decodes as neither",
                            label, key));
        }
        // Moved only now, since the message above still needs the key.
        seen.push_back(std::move(key));
    }
}

void check_consume_source(const GatewayConfig& config, std::vector<std::string>& problems) {
    const bool midi_source = config.midi.midi_in && !common::text::is_blank(*config.midi.midi_in);
    const bool ltc_source = config.audio.input_device.has_value();
    // Equal flags mean none or both are set, and both cases are wrong. A blank midi_in counts as
    // unset, while an input_device counts as soon as it is present, even if empty.
    if (midi_source == ltc_source) {
        problems.emplace_back(
            "consume mode needs exactly one source: midi.midi_in (MTC) or audio.input_device (LTC)");
    }
}

}  // namespace

// Collects the problems instead of stopping at the first, so the operator sees them together. An
// empty list means none was found.
std::vector<std::string> GatewayConfig::problems() const {
    std::vector<std::string> found;
    check_authority(*this, found);
    check_config_plane_url(bvtime, found);
    // Not `outputs`, because the configuration may not be normalized yet. An index in a message
    // can then refer to an entry built from the midi or audio keys: with only audio.output_device
    // set, a bad audio.frame_rate is reported as outputs[0].frame_rate.
    const std::vector<Output> legs = effective_outputs();
    if (mode == Mode::Generate) {
        check_output_devices(legs, found);
    } else {
        check_consume_source(*this, found);
    }
    // The session converts this one untrimmed, so it is checked untrimmed.
    if (consume.frame_rate && !is_wire_label(*consume.frame_rate)) {
        found.push_back(not_a_frame_rate("consume.frame_rate", *consume.frame_rate));
    }
    // Runs in both modes, so a bad output rate is reported in consume mode too. The label is the
    // trimmed one that sessions use, with "30" standing in for an absent rate.
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const std::string_view label = legs[i].frame_rate_label();
        if (!is_wire_label(label))
            found.push_back(not_a_frame_rate(fmt::format("outputs[{}].frame_rate", i), label));
    }
    return found;
}

}  // namespace bv_gateway_runtime
