// MIDI through RtMidi: the ALSA sequencer on Linux, CoreMIDI on macOS.
#include <pthread.h>
#include <rtmidi/RtMidi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <thread>

#include "common/log.hpp"
#include "platform_layers.hpp"
#include "sequencer_hearing.hpp"

namespace bv_gateway_runtime::midi::port_layer {
namespace {

#if defined(__APPLE__)
constexpr RtMidi::Api kApi = RtMidi::MACOSX_CORE;
constexpr PlatformNames kNames{"CoreMIDI", "OSStatus"};
#else
constexpr RtMidi::Api kApi = RtMidi::LINUX_ALSA;
constexpr PlatformNames kNames{"ALSA sequencer", "status"};
#endif

// RtMidi reports problems through a callback (else it writes them on
// standard error or throws): each port keeps the last one.
struct ErrorNote {
    // Stays set until taken, so a report left by an earlier call would be blamed on a later one
    // unless it is cleared first. The text outlasts the take and can still be read for the error
    // message.
    bool failed = false;
    std::string text;

    // The port keeps only a raw pointer to the note. The type is ignored, so a warning counts as a
    // failure too.
    static void record(RtMidiError::Type, const std::string& text, void* note) {
        common::log::debug(kNativeTarget, "RtMidi: {}", text);
        auto& self = *static_cast<ErrorNote*>(note);
        self.failed = true;
        self.text = text;
    }
    // Whether the call made since the last take reported a problem.
    bool take() { return std::exchange(failed, false); }
};

// Makes a port object just for the listing, without opening a port. If RtMidi throws, the names
// read so far are returned, which is an empty list when the object itself could not be made.
template <class Port>
std::vector<std::optional<std::string>> port_names(const std::string& client_name) {
    std::vector<std::optional<std::string>> names;
    try {
        Port port(kApi, client_name);
        ErrorNote note;
        port.setErrorCallback(ErrorNote::record, &note);
        const unsigned count = port.getPortCount();
        for (unsigned i = 0; i < count; ++i) {
            auto name = port.getPortName(i);
            if (note.take() || name.empty()) {
                // An unreadable name keeps its place, so positions still match RtMidi's port
                // numbers: three ports with a bad second one give "A", nothing, "C".
                names.emplace_back(std::nullopt);
            } else {
                names.emplace_back(std::move(name));
            }
        }
    } catch (const RtMidiError& error) {
        common::log::debug(kNativeTarget, "RtMidi: {}", error.getMessage());
    }
    return names;
}

// The whole name must match, and the first of several equal names is taken. The number is looked
// up on the very object that will open it, as numbers from an earlier listing may have shifted.
template <class Port>
std::optional<unsigned> index_of(Port& port, const std::string& name) {
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        if (port.getPortName(i) == name) return i;
    }
    return std::nullopt;
}

class RtOutput final : public OutputPort {
public:
    RtOutput(std::unique_ptr<RtMidiOut> port, std::unique_ptr<ErrorNote> note)
        : note_(std::move(note)), port_(std::move(port)) {}

    common::Status send(std::span<const std::uint8_t> message) override {
        // Clears any older report, so that the take after sending speaks of this message alone.
        note_->take();
        try {
            port_->sendMessage(message.data(), message.size());
        } catch (const RtMidiError& error) {
            return common::Error(error.getMessage());
        }
        if (note_->take()) return common::Error(note_->text);
        return common::ok();
    }

private:
    // Declared before the port, so it is destroyed after it: the port's error callback points into
    // this note.
    std::unique_ptr<ErrorNote> note_;
    std::unique_ptr<RtMidiOut> port_;
};

class RtInput final : public InputPort {
public:
    // The members are initialized in the order they are declared, so receive_ copies the pointer
    // before hearing_ moves it away. Swapping the two declarations would leave receive_ empty.
    explicit RtInput(ReceiveFn receive) : receive_(receive), hearing_(std::move(receive)) {}
    ~RtInput() override {
        // The watch uses hearing_, so it must have ended before any member goes. After a failed
        // open there is no thread to join, and the port may be null.
        end_watch();
        if (port_) {
            port_->cancelCallback();
            port_->closePort();
        }
    }

    common::Status open(const std::string& client_name, const std::string& source,
                        const std::string& connection) {
        try {
            port_ = std::make_unique<RtMidiIn>(kApi, client_name);
            port_->setErrorCallback(ErrorNote::record, &note_);
            // RtMidi drops system exclusive, timing and active sensing messages unless told
            // otherwise; three times false lets them all through.
            port_->ignoreTypes(false, false, false);
            // Set before the port opens, so that the first messages already go to the callback and
            // not into RtMidi's own queue.
            port_->setCallback(on_message, this);
            auto index = index_of(*port_, source);
            if (!index) return common::Error("invalid port");
            note_.take();
            port_->openPort(*index, connection);
            if (note_.take() || !port_->isPortOpen())
                return common::Error("error connecting MIDI input port");
            // Ports can come and go between the lookup and the opening. If "Synth" was number 2
            // and number 2 now reads "Drums", the connection is refused; the destructor closes it.
            if (port_->getPortName(*index) != source) return common::Error("invalid port");
        } catch (const RtMidiError&) {
            return common::Error("error creating MIDI input port");
        }
#if defined(__linux__)
        // Started last, so no failing path above leaves a thread running.
        watch_ = std::thread([this] { watch(); });
#endif
        return common::ok();
    }

private:
    // The watch looks this often whether the receive thread waits with nothing queued.
    static constexpr std::chrono::milliseconds kLookEvery{50};

    // Static, as RtMidi takes a plain function and a pointer, here the input itself. The input
    // must therefore stay at one address while the port is open.
    static void on_message(double since_last_s, std::vector<unsigned char>* message, void* self) {
        if (!message || message->empty()) return;
        auto& input = *static_cast<RtInput*>(self);
#if defined(__linux__)
        input.hearing_.message(since_last_s, *message);
#else
        // CoreMIDI's stamps are not the sequencer's: dated on arrival, vouching for nothing.
        (void)since_last_s;
        auto& receiver = *input.receive_;
        // Without a reading of the clock the message cannot be dated and is dropped.
        if (const auto now = receiver.now_ms()) receiver.message(*message, *now);
#endif
    }

    void watch() {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "midi-in-watch");
#endif
        // The semaphore serves as a sleep that can be cut short: a wait that times out after 50 ms
        // leads to a look, and a release ends the loop at once.
        while (!stop_.try_acquire_for(kLookEvery))
            hearing_.look();
    }

    void end_watch() {
        // The release has to come before the join, which would otherwise wait forever.
        stop_.release();
        if (watch_.joinable()) watch_.join();
    }

    ReceiveFn receive_;
    SequencerHearing hearing_;
    ErrorNote note_;
    // Declared after the receiver, the hearing and the note, so it is destroyed before them; its
    // callbacks use all three.
    std::unique_ptr<RtMidiIn> port_;
    std::binary_semaphore stop_{0};
    std::thread watch_;
};

// Holds nothing but a name: each listing and each connection makes its own RtMidi object under it,
// so an opened port does not depend on this client living on.
class RtClient final : public Client {
public:
    explicit RtClient(std::string name) : name_(std::move(name)) {}

    std::vector<std::optional<std::string>> destinations() override { return port_names<RtMidiOut>(name_); }
    std::vector<std::optional<std::string>> sources() override { return port_names<RtMidiIn>(name_); }

    common::Result<std::unique_ptr<OutputPort>> connect_destination(const std::string& name,
                                                                    const std::string& connection) override {
        // On the heap, so its address stays the same when ownership moves into the RtOutput along
        // with the port.
        auto note = std::make_unique<ErrorNote>();
        std::unique_ptr<RtMidiOut> port;
        try {
            port = std::make_unique<RtMidiOut>(kApi, name_);
            port->setErrorCallback(ErrorNote::record, note.get());
            auto index = index_of(*port, name);
            if (!index) return common::Error("invalid port");
            note->take();
            port->openPort(*index, connection);
            if (note->take() || !port->isPortOpen()) return common::Error("error creating MIDI output port");
            if (port->getPortName(*index) != name) return common::Error("invalid port");
        } catch (const RtMidiError&) {
            return common::Error("error creating MIDI output port");
        }
        return std::unique_ptr<OutputPort>(std::make_unique<RtOutput>(std::move(port), std::move(note)));
    }

    common::Result<std::unique_ptr<OutputPort>> create_virtual_source(const std::string& name) override {
        auto note = std::make_unique<ErrorNote>();
        std::unique_ptr<RtMidiOut> port;
        try {
            port = std::make_unique<RtMidiOut>(kApi, name_);
            port->setErrorCallback(ErrorNote::record, note.get());
            port->openVirtualPort(name);
            // The note alone decides here, as RtMidi's isPortOpen speaks only of connections made
            // with openPort.
            if (note->take()) return common::Error("error creating virtual MIDI source");
        } catch (const RtMidiError&) {
            return common::Error("error creating virtual MIDI source");
        }
        return std::unique_ptr<OutputPort>(std::make_unique<RtOutput>(std::move(port), std::move(note)));
    }

    common::Result<std::unique_ptr<InputPort>> connect_source(const std::string& name,
                                                              const std::string& connection,
                                                              ReceiveFn receive) override {
        auto input = std::make_unique<RtInput>(std::move(receive));
        // On failure the half-opened input is destroyed on return, and its destructor closes what
        // was opened.
        if (auto opened = input->open(name_, name, connection); !opened) return std::move(opened).error();
        return std::unique_ptr<InputPort>(std::move(input));
    }

    // RtMidi reports no setup changes: the watcher polls.
    bool wait_for_setup_change(std::chrono::milliseconds) override { return false; }

private:
    std::string name_;
};

class RtLayer final : public PortLayer {
public:
    common::Result<std::unique_ptr<Client>, ClientFailure> create_client(const std::string& name) override {
        try {
            RtMidiOut probe(kApi, name);
            // RtMidi falls back to another API when the requested one is not compiled in, so the
            // probe has to be asked which it got. The empty reason makes the caller report missing
            // MIDI support.
            if (probe.getCurrentApi() != kApi) return ClientFailure{-1, ""};
        } catch (const RtMidiError&) {
            return ClientFailure{-1, ""};
        }
        return std::unique_ptr<Client>(std::make_unique<RtClient>(name));
    }
    [[nodiscard]] PlatformNames names() const override { return kNames; }
};

}  // namespace

std::unique_ptr<PortLayer> make_rtmidi_layer() {
    return std::make_unique<RtLayer>();
}

}  // namespace bv_gateway_runtime::midi::port_layer
