/*
 * Keeps one MIDI input alive across unplugging. The watcher's thread calls in with its own client
 * after a change or a loss of the platform; the link compares the current source list with its
 * port, notes a loss once, then tries to build a new client and port around the same receive
 * function. close() may come from another thread, so the connection fields are swapped under the
 * mutex, while platform calls and releases happen outside it.
 */
#include "source_link.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"

namespace bv_gateway_runtime::midi {
namespace {

constexpr const char* kTarget = "bv_gateway_runtime::midi";

}  // namespace

MidiPortSource::Link::Link(port_layer::PortLayer& layer, std::string query, std::string name,
                           port_layer::ReceiveFn receive, std::unique_ptr<port_layer::Client> client,
                           std::unique_ptr<port_layer::InputPort> port)
    : layer_(layer),
      query_(std::move(query)),
      name_(std::move(name)),
      receive_(std::move(receive)),
      client_(std::move(client)),
      port_(std::move(port)) {}

void MidiPortSource::Link::close() {
    // Declared first, so it is destroyed last: the receive function outlives the port and client
    // released below.
    port_layer::ReceiveFn receive;
    std::unique_ptr<port_layer::Client> client;
    std::unique_ptr<port_layer::InputPort> port;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        receive = std::move(receive_);
        client = std::move(client_);
        port = std::move(port_);
    }
    // The port before its client, outside the lock.
    port.reset();
    client.reset();
}

bool MidiPortSource::Link::setup_changed(port_layer::Client& client) {
    bool connected = false;
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        connected = port_ && port_->connected();
    }
    const auto listed = client.sources();
    // Once lost, the link skips this test and goes straight to reconnecting on each call, so a
    // failed attempt is repeated without a second warning.
    if (!lost_) {
        const bool there = connected && std::find(listed.begin(), listed.end(),
                                                  std::optional<std::string>(name_)) != listed.end();
        if (there) return false;
        note_lost();
    }
    return try_reconnect(listed);
}

void MidiPortSource::Link::platform_lost() {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return;
    }
    if (!lost_) note_lost();
}

void MidiPortSource::Link::note_lost() {
    lost_ = true;
    common::log::warn(kTarget, "MIDI input {} went away — reconnecting when it returns", name_);
}

bool MidiPortSource::Link::try_reconnect(const std::vector<std::optional<std::string>>& listed) {
    // A substring match, first in list order: query "Key" takes "Stage Key 2". The presence test
    // in setup_changed compares the full name instead.
    const auto match = std::find_if(listed.begin(), listed.end(), [&](const auto& name) {
        return name && name->find(query_) != std::string::npos;
    });
    if (match == listed.end()) return false;  // nothing to connect to: the next change is worth a look
    // The receiver takes what one port hands over at a time, so the port of
    // the source that went is released before a new one is connected.
    port_layer::ReceiveFn receive;
    std::unique_ptr<port_layer::Client> old_client;
    std::unique_ptr<port_layer::InputPort> old_port;
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        // Copied, not moved, so that receive_ is still there for another attempt if this one
        // fails.
        receive = receive_;
        old_port = std::move(port_);
        old_client = std::move(client_);
    }
    old_port.reset();
    old_client.reset();
    // Until a new port vouches, no one hears the source.
    if (receive) receive->unvouched();
    auto client = layer_.create_client(kClientName);
    // The old port is already gone and lost_ stays true; returning true makes the watcher look
    // again soon.
    if (!client) return true;
    auto port = (*client)->connect_source(**match, kInputConnectionName, std::move(receive));
    if (!port) return true;

    std::unique_ptr<port_layer::Client> new_client = std::move(*client);
    std::unique_ptr<port_layer::InputPort> new_port = std::move(*port);
    bool installed = false;
    {
        const std::lock_guard lock(mutex_);
        // close() may have run while the lock was free for connecting; the new pair then stays in
        // the locals and is released below, port first.
        if (!closed_) {
            client_ = std::move(new_client);
            port_ = std::move(new_port);
            installed = true;
        }
    }
    // The new connection, when the source was closed meanwhile.
    new_port.reset();
    new_client.reset();
    if (!installed) return false;
    lost_ = false;
    name_ = **match;
    common::log::info(kTarget, "MIDI input {} is back — reconnected", name_);
    return false;
}

}  // namespace bv_gateway_runtime::midi
