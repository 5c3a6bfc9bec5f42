#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bv_gateway_runtime/midi/port_layer.hpp"

namespace bv_gateway_runtime::midi::port_layer {

// An in-memory MIDI platform: ports are names in lists, sends are recorded,
// and messages are delivered to sources on the caller's thread. Like the real
// platforms, it accepts sends to a destination that has been removed.
// Everything here may be called from any thread.
class FakePortLayer final : public PortLayer {
public:
    // The log names it as the platform it stands for.
    explicit FakePortLayer(PlatformNames names = {"CoreMIDI", "OSStatus"});

    common::Result<std::unique_ptr<Client>, ClientFailure> create_client(const std::string& name) override;
    [[nodiscard]] PlatformNames names() const override { return names_; }

    // --- The platform's setup ------------------------------------------------
    void add_destination(const std::string& name);
    void add_source(const std::string& name);
    // A port whose name cannot be read.
    void add_unnamed_destination();
    void add_unnamed_source();
    // Removes the first destination of that name and tells the watchers.
    void remove_destination(const std::string& name);
    // Removes the first source of that name, ends every input connection to
    // it (a source added again later is a new one) and tells the watchers.
    void remove_source(const std::string& name);

    // --- Faults --------------------------------------------------------------
    // Client creation fails with this status from now on (none: succeeds).
    void fail_clients(std::optional<std::int32_t> status);
    // Client creation waits until release_clients() (for a watcher that is slow to report).
    void hold_clients();
    void release_clients();
    void fail_connects(std::optional<std::string> reason);
    void fail_virtual_sources(std::optional<std::string> reason);
    // Sends to this destination or virtual source fail (none: no port fails).
    void fail_sends_to(std::optional<std::string> name);

    // --- What happened ---------------------------------------------------------
    // Messages sent to a destination or through a virtual source of that name.
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> sent_to(const std::string& name) const;
    [[nodiscard]] std::vector<std::string> client_names() const;
    // Connection names given to connect_destination and connect_source, in order.
    [[nodiscard]] std::vector<std::string> connection_names() const;
    // Whether a virtual source of this name exists now.
    [[nodiscard]] bool has_virtual_source(const std::string& name) const;
    // Open input connections on a source (those it ended do not count).
    [[nodiscard]] int listeners_on(const std::string& source) const;

    // Delivers a message from a source to every input connected to it, on
    // this thread, dated `age_ms` before the receiver's time now. The fake
    // platform never says how far it has heard a source.
    void deliver(const std::string& source, const std::vector<std::uint8_t>& message, double age_ms = 0.0);

    struct State;

private:
    PlatformNames names_;
    std::shared_ptr<State> state_;
};

}  // namespace bv_gateway_runtime::midi::port_layer
