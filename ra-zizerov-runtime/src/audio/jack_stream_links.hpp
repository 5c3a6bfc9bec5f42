#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

namespace bv_gateway_runtime::audio {

// The JACK connections of an audio stream's own ports to its device's, kept
// so that they can be made, checked and made again. On JACK an audio device
// is another client: when that client quits, the stream plays on unheard,
// and a client that comes back under its name has ports of the same names.
class JackStreamLinks {
public:
    struct Link {
        std::string ours;    // full port names
        std::string theirs;
        bool ours_plays;  // our port is an output: the connection runs from it
    };

    explicit JackStreamLinks(std::vector<Link> links) : links_(std::move(links)) {}

    // Whether every connection holds; those missing whose two ports both
    // exist are made first. Through `client`, a client of the stream's own,
    // on the JACK lifecycle thread.
    [[nodiscard]] bool hold(jack_client_t* client) const;

private:
    std::vector<Link> links_;
};

}  // namespace bv_gateway_runtime::audio
