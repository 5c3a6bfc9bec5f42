#include "jack_stream_links.hpp"

#include <cerrno>
#include <string_view>

namespace bv_gateway_runtime::audio {

std::vector<std::string> JackStreamLinks::ports_of(jack_client_t* client, const std::string& owner) {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client, nullptr, nullptr, 0);
    if (ports == nullptr) return names;
    const std::string prefix = owner + ":";
    for (const char** port = ports; *port != nullptr; ++port) {
        if (std::string_view(*port).starts_with(prefix)) names.emplace_back(*port);
    }
    jack_free(ports);
    return names;
}

JackStreamLinks::JackStreamLinks(jack_client_t* client, const std::vector<std::string>& ours) {
    for (const std::string& name : ours) {
        jack_port_t* port = jack_port_by_name(client, name.c_str());
        if (port == nullptr) continue;
        const bool plays = (jack_port_flags(port) & JackPortIsOutput) != 0;
        const char** connections = jack_port_get_all_connections(client, port);
        if (connections == nullptr) continue;
        for (const char** other = connections; *other != nullptr; ++other)
            links_.push_back(Link{name, *other, plays});
        jack_free(connections);
    }
}

bool JackStreamLinks::hold(jack_client_t* client) const {
    bool held = true;
    for (const Link& link : links_) {
        jack_port_t* ours = jack_port_by_name(client, link.ours.c_str());
        if (ours == nullptr || jack_port_by_name(client, link.theirs.c_str()) == nullptr) {
            held = false;
            continue;
        }
        if (jack_port_connected_to(ours, link.theirs.c_str()) != 0) continue;
        const int made = link.ours_plays ? jack_connect(client, link.ours.c_str(), link.theirs.c_str())
                                         : jack_connect(client, link.theirs.c_str(), link.ours.c_str());
        if (made != 0 && made != EEXIST) held = false;
    }
    return held;
}

}  // namespace bv_gateway_runtime::audio
