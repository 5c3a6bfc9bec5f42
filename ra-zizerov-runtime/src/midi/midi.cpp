/*
 * Lists the platform's MIDI ports, opens one by part of its name for sending or receiving, and
 * creates virtual outputs. Listing and opening start the setup watcher first, then make a client
 * from the system's layer, then work through that client. A sink sends straight to its port, but
 * first asks a presence flag from the watcher whether the destination has left. A source runs the
 * other way: the port calls a receiver, which puts messages and hearing reports onto a channel,
 * while a link shared with the watcher holds the connection. Overloads without a system use the
 * one built for the process.
 */
#include "bv_gateway_runtime/midi/midi.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "source_link.hpp"

namespace bv_gateway_runtime::midi {
namespace {

constexpr const char* kInitFailed = "MIDI subsystem init failed";
constexpr const char* kNoSupport = "MIDI support could not be initialized";
constexpr const char* kNoSupportHint =
    "hint: MIDI needs the ALSA sequencer (kernel module snd-seq) or a running JACK server "
    "(jackd -d dummy serves without sound hardware; JACK_DEFAULT_SERVER names a server other than "
    "\"default\")";

// A failure with a reason passes that reason on; an empty reason is taken as no MIDI support at
// all and gets the hint. RtLayer's ClientFailure{-1, ""} therefore ends in the hint.
common::Result<std::unique_ptr<port_layer::Client>> make_client(MidiSystem& system) {
    auto client = system.layer.create_client(kClientName);
    if (!client && !client.error().reason.empty()) return common::Error(client.error().reason).context(kInitFailed);
    if (!client) return common::Error(kNoSupport).context(kInitFailed).with_hint(kNoSupportHint);
    return std::move(*client);
}

// Ports whose names could not be read are dropped, so a position in this list is not a port number
// of the platform. A machine without ports gives an empty list, not an error.
common::Result<std::vector<std::string>> readable_names(MidiSystem& system, bool destinations) {
    system.watcher.init();
    auto client = make_client(system);
    if (!client) return std::move(client).error();
    auto listed = destinations ? (*client)->destinations() : (*client)->sources();
    std::vector<std::string> names;
    for (auto& name : listed) {
        if (name) names.push_back(std::move(*name));
    }
    return names;
}

// The first readable name containing the query, in the platform's order.
std::optional<std::string> first_match(const std::vector<std::optional<std::string>>& names,
                                       const std::string& query) {
    // The comparison is case-sensitive, and the first hit wins even if a later name equals the
    // query. With unreadable, "Through", "Synth A" and "Synth B", the query "Synth" gives "Synth
    // A". An empty query matches the first readable name.
    for (const auto& name : names) {
        if (name && name->find(query) != std::string::npos) return *name;
    }
    return std::nullopt;
}

// A failed listing turns into empty text, so the message that quotes it still reports the missing
// port, with "[]" as the available ones.
std::string joined(const common::Result<std::vector<std::string>>& names) {
    return names ? fmt::format("{}", fmt::join(*names, ", ")) : std::string();
}

// What an input port hands over, onto the source's channel.
class ChannelReceiver final : public port_layer::InputReceiver {
public:
    ChannelReceiver(std::shared_ptr<const RefClock> clock, MidiInChannel::Sender sender)
        : clock_(std::move(clock)), sender_(std::move(sender)) {}

    [[nodiscard]] std::optional<double> now_ms() const override { return clock_->now_ref_ms(); }
    void message(std::span<const std::uint8_t> bytes, double at_ms) override {
        // The span only borrows the port's buffer, so the bytes are copied into a vector that
        // travels with the message.
        sender_.try_send(MidiIn{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), at_ms});
    }
    void heard(double through_ms, double looked_ms) override { sender_.heard_through(through_ms, looked_ms); }
    void unheard(double from_ms, double to_ms) override { sender_.unheard(from_ms, to_ms); }
    void unvouched() override { sender_.unvouched(); }

private:
    std::shared_ptr<const RefClock> clock_;
    MidiInChannel::Sender sender_;
};

}  // namespace

MidiSystem& process_system() {
    // Built on the first call, and only once even if several threads arrive together.
    static MidiSystem system{port_layer::system(), setup_watch::process_watcher()};
    return system;
}

void init() {
    setup_watch::init();
}

common::Result<std::vector<std::string>> list_outputs(MidiSystem& system) {
    return readable_names(system, true);
}
common::Result<std::vector<std::string>> list_inputs(MidiSystem& system) {
    return readable_names(system, false);
}
common::Result<std::vector<std::string>> list_outputs() {
    return list_outputs(process_system());
}
common::Result<std::vector<std::string>> list_inputs() {
    return list_inputs(process_system());
}

namespace {
// Answers from the lists the watcher already keeps, without making a client as readable_names
// does. A watcher that has no lists gives an error, which callers can tell from a setup with no
// ports.
common::Result<std::vector<std::string>> watched(MidiSystem& system, bool destinations) {
    system.watcher.init();
    auto lists = system.watcher.port_lists();
    if (!lists) return common::Error("the MIDI setup watcher has no connection to the platform");
    return destinations ? std::move(lists->destinations) : std::move(lists->sources);
}
}  // namespace

common::Result<std::vector<std::string>> watched_outputs(MidiSystem& system) {
    return watched(system, true);
}
common::Result<std::vector<std::string>> watched_inputs(MidiSystem& system) {
    return watched(system, false);
}

// --- MidiPortSink ----------------------------------------------------------

MidiPortSink::MidiPortSink(std::string name, std::unique_ptr<port_layer::Client> client,
                           std::unique_ptr<port_layer::OutputPort> port,
                           std::shared_ptr<const setup_watch::DestinationPresence> presence)
    : name_(std::move(name)),
      client_(std::move(client)),
      port_(std::move(port)),
      presence_(std::move(presence)),
      send_failure_reason_(presence_ ? "error sending MIDI message to port"
                                     : "error sending MIDI to virtual destinations") {}

// The port goes before the client it was opened through, whatever order the members are declared
// in.
MidiPortSink::~MidiPortSink() {
    port_.reset();
    client_.reset();
}

common::Result<std::unique_ptr<MidiPortSink>> MidiPortSink::open_by_name(const std::string& query) {
    return open_by_name(process_system(), query);
}

common::Result<std::unique_ptr<MidiPortSink>> MidiPortSink::open_by_name(MidiSystem& system,
                                                                         const std::string& query) {
    system.watcher.init();
    auto client = make_client(system);
    if (!client) return std::move(client).error();
    auto match = first_match((*client)->destinations(), query);
    if (!match) {
        // The list in the message is read anew through a second client, so it may differ from the
        // names just searched.
        return common::Error(fmt::format("no MIDI output matching '{}' (available: [{}]).", query,
                                         joined(list_outputs(system))));
    }
    auto port = (*client)->connect_destination(*match, kOutputConnectionName);
    if (!port) return common::Error(fmt::format("MIDI connect failed: {}", port.error().one_line()));
    // The watcher is given the full matched name rather than the query, which could fit several
    // destinations.
    auto presence = system.watcher.track_destination(*match);
    return std::unique_ptr<MidiPortSink>(
        new MidiPortSink(*match, std::move(*client), std::move(*port), std::move(presence)));
}

common::Result<std::unique_ptr<MidiPortSink>> MidiPortSink::create_virtual(const std::string& name) {
    return create_virtual(process_system(), name);
}

common::Result<std::unique_ptr<MidiPortSink>> MidiPortSink::create_virtual(MidiSystem& system,
                                                                           const std::string& name) {
    system.watcher.init();
    auto client = make_client(system);
    if (!client) return std::move(client).error();
    auto port = (*client)->create_virtual_source(name);
    if (!port)
        return common::Error(fmt::format("virtual MIDI port creation failed: {}", port.error().one_line()));
    // The null presence marks a virtual port: lost() then stays false, and the constructor picks
    // the failure text about virtual destinations.
    return std::unique_ptr<MidiPortSink>(
        new MidiPortSink(name, std::move(*client), std::move(*port), nullptr));
}

common::Status MidiPortSink::send(std::span<const std::uint8_t> message) {
    if (lost()) return failed();
    return sent(port_->send(message));
}

// Whether the destination has left is checked when this is called, not when the message falls due.
common::Status MidiPortSink::send_due(std::span<const std::uint8_t> message, double due_in_ms) {
    if (lost()) return failed();
    return sent(port_->send_due(message, due_in_ms));
}

// A lost destination outranks whatever the port says of itself, as the port may still look fine.
PortCondition MidiPortSink::condition() const {
    return lost() ? PortCondition::Lost : port_->condition();
}

bool MidiPortSink::lost() const {
    // The platform accepts sends to a destination that has gone; the
    // watcher's word that it left makes them fail as they should.
    return presence_ && presence_->lost.load(std::memory_order_acquire);
}

// The port's own error is replaced by the sink's fixed text, so a caller sees the same failure for
// a refused send as for a lost destination.
common::Status MidiPortSink::sent(common::Status port_result) const {
    return port_result ? common::ok() : failed();
}

common::Status MidiPortSink::failed() const {
    return common::Error(fmt::format("MIDI send failed: {}", send_failure_reason_));
}

// --- MidiPortSource --------------------------------------------------------

MidiPortSource::MidiPortSource(std::string name, std::shared_ptr<Link> link)
    : name_(std::move(name)), link_(std::move(link)) {}

// The link was also handed to the watcher, so dropping this reference alone need not end the
// input; it is closed explicitly.
MidiPortSource::~MidiPortSource() {
    link_->close();
}

common::Result<std::unique_ptr<MidiPortSource>> MidiPortSource::open_by_name(
    const std::string& query, std::shared_ptr<const RefClock> clock, MidiInChannel::Sender sender) {
    return open_by_name(process_system(), query, std::move(clock), std::move(sender));
}

common::Result<std::unique_ptr<MidiPortSource>> MidiPortSource::open_by_name(
    MidiSystem& system, const std::string& query, std::shared_ptr<const RefClock> clock,
    MidiInChannel::Sender sender) {
    system.watcher.init();
    auto client = make_client(system);
    if (!client) return std::move(client).error();
    auto match = first_match((*client)->sources(), query);
    if (!match) {
        return common::Error(
            fmt::format("no MIDI input matching '{}' (available: [{}])", query, joined(list_inputs(system))));
    }
    // The receiver owns the clock and the sender; the port and the link hold
    // it and release it when the source closes, which closes the channel.
    port_layer::ReceiveFn receive = std::make_shared<ChannelReceiver>(std::move(clock), std::move(sender));
    // The receiver is passed as a copy of the shared pointer, since the link takes the same one
    // below.
    auto port = (*client)->connect_source(*match, kInputConnectionName, receive);
    if (!port) return common::Error(fmt::format("MIDI input connect failed: {}", port.error().one_line()));
    auto link = std::make_shared<MidiPortSource::Link>(system.layer, query, *match, std::move(receive),
                                                       std::move(*client), std::move(*port));
    // The watcher gets the link only once its port is connected, and before the next line moves
    // the pointer away.
    system.watcher.follow(link);
    return std::unique_ptr<MidiPortSource>(new MidiPortSource(*match, std::move(link)));
}

}  // namespace bv_gateway_runtime::midi
