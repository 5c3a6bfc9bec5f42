/*
 * Picks audio devices and stream settings on top of whichever AudioHost is passed in. The
 * overloads without a host argument fetch one from system_host() and then follow the same path.
 * Listing and searching apply the same filter, a device that supports the wanted direction and has
 * a name, so a listed name can be used as a query.
 */
#include "bv_gateway_runtime/audio/devices.hpp"

#include <fmt/format.h>

namespace bv_gateway_runtime::audio {
namespace {

constexpr std::uint32_t kPreferredRate = 48000;

// A failed enumeration gives an empty list, so callers can't tell it from a machine without
// devices.
std::vector<std::string> list_names(AudioHost& host, bool output) {
    std::vector<std::string> names;
    auto devices = host.devices();
    if (!devices) return names;
    for (const AudioDevice device : *devices) {
        if (!host.supports(device, output)) continue;
        if (auto name = host.name(device)) names.push_back(std::move(*name));
    }
    return names;
}

}  // namespace

const char* short_name(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::U8:
            break;
    }
    return "U8";
}

common::Result<AudioDevice> find_device(AudioHost& host, std::string_view query, bool output) {
    if (query.empty()) {
        if (auto device = host.default_device(output)) return *device;
        return common::Error("no default audio device");
    }
    auto devices = host.devices();
    if (!devices) return devices.error();
    for (const AudioDevice device : *devices) {
        if (!host.supports(device, output)) continue;
        const auto name = host.name(device);
        // A case-sensitive substring match where the first hit in the host's order wins: "USB"
        // takes "USB Audio" even if "USB" itself comes later.
        if (name && name->find(query) != std::string::npos) return device;
    }
    return common::Error(fmt::format("no audio device matching '{}'", query));
}

common::Result<AudioDevice> find_device(std::string_view query, bool output) {
    return find_device(*system_host(), query, output);
}

std::vector<std::string> list_audio_outputs(AudioHost& host) {
    return list_names(host, true);
}
std::vector<std::string> list_audio_inputs(AudioHost& host) {
    return list_names(host, false);
}
std::vector<std::string> list_audio_outputs() {
    return list_names(*system_host(), true);
}
std::vector<std::string> list_audio_inputs() {
    return list_names(*system_host(), false);
}

// Changes only the rate, and only if one range has the default's channel count and format and
// spans 48000. With a default of 44100 Hz, 2 channels, F32, a 2-channel F32 range of 44100 to
// 96000 gives 48000; a 1-channel range leaves 44100.
StreamConfig prefer_48k(AudioHost& host, AudioDevice device, bool output,
                        const StreamConfig& default_config) {
    if (default_config.sample_rate == kPreferredRate) return default_config;
    const auto ranges = host.config_ranges(device, output);
    if (!ranges) return default_config;
    for (const ConfigRange& range : *ranges) {
        if (range.channels == default_config.channels && range.format == default_config.format &&
            range.min_rate <= kPreferredRate && range.max_rate >= kPreferredRate) {
            StreamConfig chosen = default_config;
            chosen.sample_rate = kPreferredRate;
            return chosen;
        }
    }
    return default_config;
}

}  // namespace bv_gateway_runtime::audio
