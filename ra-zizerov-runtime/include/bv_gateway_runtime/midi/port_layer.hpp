#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

// The platform's MIDI: a small layer of our own below the MIDI sinks,
// sources, port lists and setup watcher, with one implementation per
// platform (JACK through libjack, the ALSA sequencer and CoreMIDI through
// RtMidi) and an in-memory one for tests. Errors carry the layer's reason
// only; the callers add their own texts.
namespace bv_gateway_runtime::midi::port_layer {

// The ports through which the bridge's own clients reach a destination or a
// source. They are plumbing, not endpoints: no client lists them.
inline constexpr const char* kOutputConnectionName = "ra-zizerov-out";
inline constexpr const char* kInputConnectionName = "ra-zizerov-in";

// Where an input port hands over what its source sends, from one thread at
// a time (the platform's, or a hand-over thread of the port's). Instants are
// on the receiver's clock, in ms: the port reads it with now_ms() and dates
// what it hands over from its own instants.
class InputReceiver {
public:
    virtual ~InputReceiver() = default;
    // The receiver's time now; none while its clock has none (the port then
    // drops what arrives and vouches for nothing).
    [[nodiscard]] virtual std::optional<double> now_ms() const = 0;
    // One complete message, dated when it reached the port.
    virtual void message(std::span<const std::uint8_t> bytes, double at_ms) = 0;
    // Everything the source sent before `through_ms` has been handed over;
    // the port looked at `looked_ms`. A port that cannot tell never calls it.
    virtual void heard(double through_ms, double looked_ms) = 0;
    // The port did not look at its source from `from_ms` to `to_ms` (its
    // thread was held up, or the platform went on without it): what the
    // source sent then may be lost.
    virtual void unheard(double from_ms, double to_ms) = 0;
    // No port vouches for the source any more, or the one that did cannot:
    // what was vouched for before no longer holds the judgement back.
    virtual void unvouched() {}
};
using ReceiveFn = std::shared_ptr<InputReceiver>;

// How the platform serves an output port now.
enum class PortCondition : std::uint8_t {
    Serving,
    Stalled,  // its server runs no cycles: nothing reaches the port until they return
    Lost,     // its server or destination is gone: every send fails
};

// An output port connected to one destination, or a virtual source.
class OutputPort {
public:
    virtual ~OutputPort() = default;
    // Sends one complete message now. The error is the layer's reason.
    virtual common::Status send(std::span<const std::uint8_t> message) = 0;

    // A port that places each message at its due instant itself wants it at
    // least this long before that instant; none for a port that sends at once.
    [[nodiscard]] virtual std::optional<double> schedule_lead_ms() const { return std::nullopt; }
    // Hands over one complete message due `due_in_ms` after now (negative when
    // overdue); a port that sends at once sends it now.
    virtual common::Status send_due(std::span<const std::uint8_t> message, double due_in_ms) {
        (void)due_in_ms;
        return send(message);
    }

    [[nodiscard]] virtual PortCondition condition() const { return PortCondition::Serving; }
    // Messages dropped so far because their instant had passed by more than
    // about a frame when the platform came to send them (after a stall).
    [[nodiscard]] virtual std::uint64_t late_drops() const { return 0; }
};

// An input port connected to one source; the receive function runs on the
// platform's thread until the port is released.
class InputPort {
public:
    virtual ~InputPort() = default;
    // Whether the port is still connected to its source: false once the
    // source has gone (or its connection was taken away). True where the
    // platform cannot tell; its port lists then say whether the source is there.
    [[nodiscard]] virtual bool connected() const { return true; }
};

// One client of the platform's MIDI, named by its creator. Ports it opens
// must be released before the client.
class Client {
public:
    virtual ~Client() = default;

    // Names in the platform's order; none for a port whose name cannot be
    // read. The connection ports of the bridge's own clients are not listed.
    virtual std::vector<std::optional<std::string>> destinations() = 0;
    virtual std::vector<std::optional<std::string>> sources() = 0;

    // Connects an output port called `connection` to the destination with
    // exactly this name, checking after the connection that the port is
    // still the one of that name.
    virtual common::Result<std::unique_ptr<OutputPort>> connect_destination(
        const std::string& name, const std::string& connection) = 0;
    // Publishes a source that other applications see under `name`.
    virtual common::Result<std::unique_ptr<OutputPort>> create_virtual_source(const std::string& name) = 0;
    // Connects an input port called `connection` to the source with exactly this name.
    virtual common::Result<std::unique_ptr<InputPort>> connect_source(const std::string& name,
                                                                      const std::string& connection,
                                                                      ReceiveFn receive) = 0;

    // Waits until the platform reports a change of its MIDI setup (a port or
    // device came or went) or the limit passes. False when the platform has
    // no way to report changes: the caller then polls.
    virtual bool wait_for_setup_change(std::chrono::milliseconds limit) = 0;

    // Why the client's connection to the platform ended (its server shut
    // down), or none while it holds. It stays ended: the client's ports fail
    // every send, a wait for setup changes returns at once, and only a new
    // client reaches the platform once it is back.
    [[nodiscard]] virtual std::optional<std::string> connection_lost() const { return std::nullopt; }
};

// Why a client could not be made: the platform's status code, and the
// layer's reason when it did not ask the platform.
struct ClientFailure {
    std::int32_t status = -1;
    std::string reason;
};

// What the log calls the platform a layer speaks to, and its status codes.
struct PlatformNames {
    const char* platform;
    const char* status;
};

class PortLayer {
public:
    virtual ~PortLayer() = default;
    virtual common::Result<std::unique_ptr<Client>, ClientFailure> create_client(const std::string& name) = 0;
    [[nodiscard]] virtual PlatformNames names() const = 0;
};

// The platform's layer for this process, chosen on first use: on Linux the
// ALSA sequencer when the machine has one, else JACK; on macOS CoreMIDI.
PortLayer& system();
// Whether that layer is JACK's (it chooses it first if need be).
[[nodiscard]] bool system_is_jack();

// Routes the native MIDI libraries' own messages (ALSA's and JACK's, which
// they would otherwise write on standard error) to the DEBUG log. Idempotent.
void capture_native_messages();

}  // namespace bv_gateway_runtime::midi::port_layer
