/*
 * Looks both ports of each link up by name on every call, keeping no handles, so ports registered
 * anew are found.
 */
#include "jack_stream_links.hpp"

#include <cerrno>

namespace bv_gateway_runtime::audio {

bool JackStreamLinks::hold(jack_client_t* client) const {
    bool held = true;
    for (const Link& link : links_) {
        jack_port_t* ours = jack_port_by_name(client, link.ours.c_str());
        // A missing port fails the result, yet the remaining links are still tried.
        if (ours == nullptr || jack_port_by_name(client, link.theirs.c_str()) == nullptr) {
            held = false;
            continue;
        }
        if (jack_port_connected_to(ours, link.theirs.c_str()) != 0) continue;
        const int made = link.ours_plays ? jack_connect(client, link.ours.c_str(), link.theirs.c_str())
                                         : jack_connect(client, link.theirs.c_str(), link.ours.c_str());
        // EEXIST means the connection already exists, so it counts as held.
        if (made != 0 && made != EEXIST) held = false;
    }
    return held;
}

}  // namespace bv_gateway_runtime::audio
