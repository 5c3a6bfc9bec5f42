#pragma once

// The audio devices of a JACK server: one per client with audio ports, named
// after the client ("system"), as operators know them from JACK's tools. A
// client's output ports are what the bridge can record from it, its input
// ports what the bridge can play to it.
#include <jack/jack.h>

#include <string>
#include <string_view>
#include <vector>

namespace bv_gateway_runtime::audio::jack_devices {

// The clients of the bridge's own on the server: the one that reads its
// devices, and those of its streams (each "ra-zizerov-ltc", or "-NN" after
// it when the name was taken).
inline constexpr const char* kServerClientName = "ra-zizerov-audio";
inline constexpr const char* kStreamClientName = "ra-zizerov-ltc";

struct Device {
    std::string name;
    std::vector<std::string> capture_ports;   // full port names, in the server's order
    std::vector<std::string> playback_ports;  // the same
};

struct Port {
    std::string name;  // "client:port"
    bool is_output = false;
};

// Whether a client of this name is one of the bridge's own audio clients.
[[nodiscard]] bool is_bridge_client(std::string_view client);

// The devices the ports make, in the order of each client's first port
// ("alsa_pcm", the old name of JACK's hardware client, first); the bridge's
// own clients are left out.
[[nodiscard]] std::vector<Device> group(const std::vector<Port>& ports);

// The server's devices now, read through `client` (on the JACK lifecycle thread).
[[nodiscard]] std::vector<Device> read(jack_client_t* client);

}  // namespace bv_gateway_runtime::audio::jack_devices
