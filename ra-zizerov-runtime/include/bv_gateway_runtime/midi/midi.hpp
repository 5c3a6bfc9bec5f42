#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/midi/port_layer.hpp"
#include "bv_gateway_runtime/midi/setup_watch.hpp"
#include "bv_gateway_runtime/observation_channel.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::midi {

// The platform layer and watcher an operation uses: the process's own, or a
// test's.
struct MidiSystem {
    port_layer::PortLayer& layer;
    setup_watch::SetupWatcher& watcher;
};
MidiSystem& process_system();

// Name of every MIDI client the bridge creates.
inline constexpr const char* kClientName = "Brenovalt Vudiduri Vodovi";
using port_layer::kInputConnectionName;
using port_layer::kOutputConnectionName;
using port_layer::PortCondition;

// Starts the setup watcher; never fails.
void init();

// Names of the MIDI destinations and sources in the platform's order.
common::Result<std::vector<std::string>> list_outputs();
common::Result<std::vector<std::string>> list_inputs();
common::Result<std::vector<std::string>> list_outputs(MidiSystem& system);
common::Result<std::vector<std::string>> list_inputs(MidiSystem& system);

// The same names as the setup watcher last read them on its own client, so
// that asking opens no client; an error while the watcher has none.
common::Result<std::vector<std::string>> watched_outputs(MidiSystem& system);
common::Result<std::vector<std::string>> watched_inputs(MidiSystem& system);

// One MIDI destination: sends one complete message; its name is the output
// id of the leg it serves. Used by one thread at a time.
class MidiSink {
public:
    virtual ~MidiSink() = default;
    virtual common::Status send(std::span<const std::uint8_t> message) = 0;
    [[nodiscard]] virtual const std::string& name() const = 0;

    // A sink that places each message at its due instant itself (JACK, by
    // frame) wants it at least this long before that instant; none for a
    // sink that sends at once.
    [[nodiscard]] virtual std::optional<double> schedule_lead_ms() const { return std::nullopt; }
    // Hands over one message due `due_in_ms` after now (negative when
    // overdue); messages go out in the order they were handed over. A sink
    // that sends at once sends it now.
    virtual common::Status send_due(std::span<const std::uint8_t> message, double due_in_ms) {
        (void)due_in_ms;
        return send(message);
    }

    // Whether the destination is served, its server stalled, or it is gone.
    [[nodiscard]] virtual PortCondition condition() const { return PortCondition::Serving; }
    // Messages the sink dropped so far because they were stale when their
    // turn came (a sink that places events itself, after a stall).
    [[nodiscard]] virtual std::uint64_t late_drops() const { return 0; }
};

// Discards everything (the demo's dry run).
class NullSink final : public MidiSink {
public:
    common::Status send(std::span<const std::uint8_t>) override { return common::ok(); }
    [[nodiscard]] const std::string& name() const override { return name_; }

private:
    std::string name_ = "(dry-run)";
};

// A connection to an existing MIDI destination, or a virtual source.
class MidiPortSink final : public MidiSink {
public:
    // The first destination whose name contains the query (case-sensitive).
    static common::Result<std::unique_ptr<MidiPortSink>> open_by_name(const std::string& query);
    static common::Result<std::unique_ptr<MidiPortSink>> open_by_name(MidiSystem& system,
                                                                      const std::string& query);
    // A virtual source other applications see under `name`.
    static common::Result<std::unique_ptr<MidiPortSink>> create_virtual(const std::string& name);
    static common::Result<std::unique_ptr<MidiPortSink>> create_virtual(MidiSystem& system,
                                                                        const std::string& name);

    common::Status send(std::span<const std::uint8_t> message) override;
    [[nodiscard]] const std::string& name() const override { return name_; }
    [[nodiscard]] std::optional<double> schedule_lead_ms() const override {
        return port_->schedule_lead_ms();
    }
    common::Status send_due(std::span<const std::uint8_t> message, double due_in_ms) override;
    [[nodiscard]] PortCondition condition() const override;
    [[nodiscard]] std::uint64_t late_drops() const override { return port_->late_drops(); }

    ~MidiPortSink() override;

private:
    MidiPortSink(std::string name, std::unique_ptr<port_layer::Client> client,
                 std::unique_ptr<port_layer::OutputPort> port,
                 std::shared_ptr<const setup_watch::DestinationPresence> presence);

    // Whether the watcher saw the destination go.
    [[nodiscard]] bool lost() const;
    // The port's answer as the sink's, and the sink's failure.
    [[nodiscard]] common::Status sent(common::Status port_result) const;
    [[nodiscard]] common::Status failed() const;

    std::string name_;
    std::unique_ptr<port_layer::Client> client_;
    std::unique_ptr<port_layer::OutputPort> port_;
    std::shared_ptr<const setup_watch::DestinationPresence> presence_;  // none for a virtual source
    const char* send_failure_reason_;
};

// One received MIDI message and the reference time of its reception.
struct MidiIn {
    std::vector<std::uint8_t> bytes;
    double ref_ms = 0.0;
};

using MidiInChannel = ObservationChannel<MidiIn>;

// A connection to an existing MIDI source, delivering every message as a
// MidiIn on a channel, dated on the reference clock when it reached the
// port (dropped while the clock has no time or the channel is full), and
// passing on how far the port has heard the source; releasing it closes the
// connection and the channel (once a reconnection the watcher has under
// way, if any, has ended).
// The setup watcher follows the source: when it goes, that is logged, and
// when a source matching the query is there again it is connected anew
// (and logged).
class MidiPortSource {
public:
    static common::Result<std::unique_ptr<MidiPortSource>> open_by_name(const std::string& query,
                                                                        std::shared_ptr<const RefClock> clock,
                                                                        MidiInChannel::Sender sender);
    static common::Result<std::unique_ptr<MidiPortSource>> open_by_name(MidiSystem& system,
                                                                        const std::string& query,
                                                                        std::shared_ptr<const RefClock> clock,
                                                                        MidiInChannel::Sender sender);
    ~MidiPortSource();
    MidiPortSource(const MidiPortSource&) = delete;
    MidiPortSource& operator=(const MidiPortSource&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }

    class Link;

private:
    MidiPortSource(std::string name, std::shared_ptr<Link> link);

    std::string name_;
    std::shared_ptr<Link> link_;  // the connection, shared with the setup watcher
};

}  // namespace bv_gateway_runtime::midi
