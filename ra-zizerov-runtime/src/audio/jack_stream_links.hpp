#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

namespace bv_gateway_runtime::audio {

// The JACK connections an audio stream's own ports had once it started, kept
// so that they can be checked and made again. On JACK an audio device is
// another client: when that client quits, the stream plays on unheard, and a
// client that comes back under its name has ports of the same names.
// Every call goes through `client`, a client of the caller's that may make
// connections between other clients' ports.
class JackStreamLinks {
public:
    // The full names of the ports a client named `owner` has now.
    [[nodiscard]] static std::vector<std::string> ports_of(jack_client_t* client, const std::string& owner);

    // Takes the connections the ports named in `ours` have now.
    JackStreamLinks(jack_client_t* client, const std::vector<std::string>& ours);

    // Whether every connection taken holds; those missing whose two ports
    // both exist are made again first.
    [[nodiscard]] bool hold(jack_client_t* client) const;

    [[nodiscard]] bool empty() const { return links_.empty(); }

private:
    struct Link {
        std::string ours;
        std::string theirs;
        bool ours_plays;  // our port is an output: the connection runs from it
    };
    std::vector<Link> links_;
};

}  // namespace bv_gateway_runtime::audio
