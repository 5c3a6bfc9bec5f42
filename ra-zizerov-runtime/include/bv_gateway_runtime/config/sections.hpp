#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bv_gateway_runtime {

namespace config {

// Default of `web.bind`.
[[nodiscard]] std::string default_bind();

}  // namespace config

// Consume-mode MIDI input, plus the legacy keys of the single MTC output of
// older files (folded into `outputs` when loaded).
struct Midi {
    std::optional<std::string> port;          // legacy
    std::optional<std::string> virtual_port;  // legacy
    std::optional<std::string> frame_rate;    // legacy
    std::optional<std::string> midi_in;

    friend bool operator==(const Midi&, const Midi&) = default;
};

// Consume-mode LTC input, plus the legacy keys of the single LTC output of
// older files (folded into `outputs` when loaded).
struct Audio {
    std::optional<std::string> output_device;  // legacy
    std::optional<std::string> frame_rate;     // legacy
    // Present, even empty, selects LTC as the consume input; empty names the
    // default audio input device.
    std::optional<std::string> input_device;
    bool differential_output = false;  // legacy

    friend bool operator==(const Audio&, const Audio&) = default;
};

// Time-sync client settings.
struct Bvtime {
    std::optional<std::string> wt_url;
    std::optional<std::string> ws_url;
    bool config_plane = true;
    std::optional<std::string> config_plane_url;
    bool skip_cert_verify = false;
    bool manual_clock = false;

    // The client-configuration service URL to use: none when the service is
    // switched off, else the trimmed `config_plane_url` when it is not blank,
    // else the built-in default.
    [[nodiscard]] std::optional<std::string> resolve_config_plane_url() const;

    friend bool operator==(const Bvtime&, const Bvtime&) = default;
};

// Consume-mode media id, timecode offset and declared frame rate.
struct Consume {
    std::optional<std::string> media_id;
    std::uint64_t timecode_offset_ms = 0;
    std::optional<std::string> frame_rate;

    friend bool operator==(const Consume&, const Consume&) = default;
};

// Local page server. A default-constructed `Web` is the default section.
struct Web {
    bool enabled = true;
    std::string bind = config::default_bind();
    std::uint16_t port = 9130;

    friend bool operator==(const Web&, const Web&) = default;
};

}  // namespace bv_gateway_runtime
