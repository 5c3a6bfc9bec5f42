#pragma once

#include <mutex>
#include <string>

#include "bv_gateway_runtime/midi/midi.hpp"

namespace bv_gateway_runtime::midi {

// A MIDI source's connection as the setup watcher follows it: when the
// source goes, the loss is logged; when a source matching the query is
// listed again, a new connection to it is made with the same receive
// function (so the same clock and channel), and the return is logged.
class MidiPortSource::Link final : public setup_watch::SetupFollower {
public:
    Link(port_layer::PortLayer& layer, std::string query, std::string name, port_layer::ReceiveFn receive,
         std::unique_ptr<port_layer::Client> client, std::unique_ptr<port_layer::InputPort> port);

    // Releases the connection and the receive function; the watcher does
    // nothing with the link from then on.
    void close();

    bool setup_changed(port_layer::Client& client) override;
    void platform_lost() override;

private:
    // Connects anew to the first listed source matching the query. True when
    // there is one but the platform refused for now (worth another look soon).
    bool try_reconnect(const std::vector<std::optional<std::string>>& listed);
    void note_lost();

    port_layer::PortLayer& layer_;
    const std::string query_;
    // Only the watcher's thread reads or writes these two.
    std::string name_;  // of the source connected last
    bool lost_ = false;

    std::mutex mutex_;  // "source connection": held only to swap or take the fields below
    bool closed_ = false;
    port_layer::ReceiveFn receive_;  // holds the clock and the sender
    std::unique_ptr<port_layer::Client> client_;
    std::unique_ptr<port_layer::InputPort> port_;
};

}  // namespace bv_gateway_runtime::midi
