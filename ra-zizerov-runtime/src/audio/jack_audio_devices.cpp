/*
 * Turns a JACK server's flat port list into devices, one per client. read() collects the audio
 * ports with their direction, and group() gathers them by client name, so the grouping needs no
 * server.
 */
#include "jack_audio_devices.hpp"

#include <algorithm>

namespace bv_gateway_runtime::audio::jack_devices {
namespace {

constexpr std::string_view kHardwareClientOfOld = "alsa_pcm";

// True for the name itself or the name followed by "-" and at least one digit: "ra-zizerov-ltc-01"
// passes, "ra-zizerov-ltc-" and "ra-zizerov-ltc2" don't.
bool numbered_after(std::string_view client, std::string_view name) {
    if (!client.starts_with(name)) return false;
    const auto suffix = client.substr(name.size());
    if (suffix.empty()) return true;
    return suffix.size() > 1 && suffix[0] == '-' &&
           std::all_of(suffix.begin() + 1, suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_bridge_client(std::string_view client) {
    return numbered_after(client, kServerClientName) || numbered_after(client, kStreamClientName);
}

std::vector<Device> group(const std::vector<Port>& ports) {
    std::vector<Device> devices;
    for (const Port& port : ports) {
        // The first colon ends the client name; a port name without one belongs to no device and
        // is skipped.
        const auto colon = port.name.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view owner = std::string_view(port.name).substr(0, colon);
        if (is_bridge_client(owner)) continue;
        auto device = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.name == owner; });
        if (device == devices.end()) {
            const bool first = owner == kHardwareClientOfOld;
            // Inserting can move the vector's elements, so the iterator is taken anew from
            // insert() before the port is added.
            device = devices.insert(first ? devices.begin() : devices.end(), Device{std::string(owner), {}, {}});
        }
        (port.is_output ? device->capture_ports : device->playback_ports).push_back(port.name);
    }
    return devices;
}

std::vector<Device> read(jack_client_t* client) {
    std::vector<Port> ports;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    for (const char** name = names; name != nullptr && *name != nullptr; ++name) {
        // A port that went since the list was taken is left out.
        const jack_port_t* port = jack_port_by_name(client, *name);
        if (port == nullptr) continue;
        ports.push_back(Port{*name, (jack_port_flags(port) & JackPortIsOutput) != 0});
    }
    // The array from jack_get_ports() is the caller's to free; each name was copied into a Port
    // before this.
    jack_free(static_cast<void*>(names));
    return group(ports);
}

}  // namespace bv_gateway_runtime::audio::jack_devices
