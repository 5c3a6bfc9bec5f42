// MIDI on JACK through libjack. Outgoing messages carry the frame time of
// the instant they were sent and go out in the next cycle at that offset (a
// constant delay of one period); incoming messages are stamped with their
// own frame time. A client whose server shut down learns it from JACK's
// shutdown notice, and its ports fail every send from then on.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "byte_ring.hpp"
#include "platform_layers.hpp"

namespace bv_gateway_runtime::midi::port_layer {
namespace {

constexpr std::size_t kQueueBytes = 1 << 16;
// The largest message either queue carries; longer incoming ones are dropped.
constexpr std::uint32_t kMaxMessage = 4096;

// JACK's shutdown notice for one client: written once on JACK's thread (where
// only async-signal-safe work is allowed), read by the client and its ports.
class ServerLink {
public:
    static void on_shutdown(jack_status_t, const char* reason, void* arg) noexcept {
        auto& self = *static_cast<ServerLink*>(arg);
        if (self.gone_.load(std::memory_order_relaxed)) return;
        std::size_t i = 0;
        for (; reason != nullptr && reason[i] != '\0' && i + 1 < self.reason_.size(); ++i)
            self.reason_[i] = reason[i];
        self.reason_[i] = '\0';
        self.gone_.store(true, std::memory_order_release);
    }

    [[nodiscard]] bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }
    // "JACK server shut down" with JACK's reason, or none while the server is there.
    [[nodiscard]] std::optional<std::string> lost() const {
        if (!gone()) return std::nullopt;
        std::string text = "JACK server shut down";
        if (reason_[0] != '\0') text.append(": ").append(reason_.data());
        return text;
    }

private:
    std::array<char, 256> reason_{};
    std::atomic<bool> gone_{false};
};

struct QueuedHeader {
    jack_nframes_t frame;
    std::uint32_t size;
};

std::vector<std::optional<std::string>> port_names(jack_client_t* client, unsigned long flags) {
    std::vector<std::optional<std::string>> names;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!ports) return names;
    for (const char** port = ports; *port; ++port)
        names.emplace_back(std::string(*port));
    jack_free(ports);
    return names;
}

class JackOutput final : public OutputPort {
public:
    JackOutput(jack_client_t* client, jack_port_t* port, std::shared_ptr<const ServerLink> link)
        : client_(client), port_(port), link_(std::move(link)), queue_(kQueueBytes) {}
    ~JackOutput() override {
        // A client whose server is gone has nothing left to stop (and libjack must not be asked to).
        if (link_->gone()) return;
        jack_deactivate(client_);
        jack_port_unregister(client_, port_);
    }

    common::Status send(std::span<const std::uint8_t> message) override {
        if (message.empty() || message.size() > kMaxMessage) return common::Error("invalid MIDI message");
        // No cycle drains the queue once the server is gone.
        if (auto lost = link_->lost()) return common::Error(std::move(*lost));
        const QueuedHeader header{jack_frame_time(client_), static_cast<std::uint32_t>(message.size())};
        if (!queue_.write(&header, sizeof header, message.data(), message.size())) {
            return common::Error("MIDI output queue full");
        }
        return common::ok();
    }

    // The real-time cycle: the messages sent during the previous cycle go out
    // at the offsets of their send instants.
    static int process(jack_nframes_t frames, void* arg) {
        auto& self = *static_cast<JackOutput*>(arg);
        void* buffer = jack_port_get_buffer(self.port_, frames);
        jack_midi_clear_buffer(buffer);
        const jack_nframes_t base = jack_last_frame_time(self.client_) - frames;
        jack_nframes_t last_offset = 0;
        QueuedHeader header{};
        while (self.queue_.readable() >= sizeof header) {
            self.queue_.peek(&header, sizeof header);
            const auto delta = static_cast<std::int32_t>(header.frame - base);
            if (delta >= static_cast<std::int32_t>(frames)) break;  // sent during this cycle: the next one's
            self.queue_.read(nullptr, sizeof header);
            const auto offset = std::clamp<jack_nframes_t>(delta < 0 ? 0 : static_cast<jack_nframes_t>(delta),
                                                           last_offset, frames - 1);
            if (auto* data = jack_midi_event_reserve(buffer, offset, header.size)) {
                self.queue_.read(data, header.size);
                last_offset = offset;
            } else {
                self.queue_.read(nullptr, header.size);
            }
        }
        return 0;
    }

private:
    jack_client_t* client_;
    jack_port_t* port_;
    std::shared_ptr<const ServerLink> link_;
    ByteRing queue_;
};

class JackInput final : public InputPort {
public:
    JackInput(jack_client_t* client, std::shared_ptr<const ServerLink> link, ReceiveFn receive)
        : client_(client), link_(std::move(link)), queue_(kQueueBytes), receive_(std::move(receive)) {}
    ~JackInput() override {
        if (!link_->gone()) {
            jack_deactivate(client_);
            if (port_) jack_port_unregister(client_, port_);
        }
        stop_.store(true);
        signal_.fetch_add(1);
        signal_.notify_one();
        if (delivery_.joinable()) delivery_.join();
    }

    common::Status open(const std::string& source, const std::string& connection) {
        port_ = jack_port_register(client_, connection.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!port_) return common::Error("error creating MIDI input port");
        if (jack_set_process_callback(client_, process, this) != 0) {
            return common::Error("error creating MIDI input port");
        }
        delivery_ = std::thread([this] { deliver(); });
        if (jack_activate(client_) != 0) return common::Error("error connecting MIDI input port");
        if (!jack_port_by_name(client_, source.c_str())) return common::Error("invalid port");
        if (jack_connect(client_, source.c_str(), jack_port_name(port_)) != 0) {
            return common::Error("error connecting MIDI input port");
        }
        return common::ok();
    }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto& self = *static_cast<JackInput*>(arg);
        void* buffer = jack_port_get_buffer(self.port_, frames);
        // The buffer holds what arrived during the previous period.
        const jack_nframes_t base = jack_last_frame_time(self.client_) - frames;
        const auto count = jack_midi_get_event_count(buffer);
        bool queued = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0 || event.size > kMaxMessage) {
                continue;
            }
            const QueuedHeader header{base + event.time, static_cast<std::uint32_t>(event.size)};
            if (!self.queue_.write(&header, sizeof header, event.buffer, event.size)) continue;
            queued = true;
        }
        if (queued) {
            self.signal_.fetch_add(1, std::memory_order_release);
            self.signal_.notify_one();
        }
        return 0;
    }

    void deliver() {
        std::vector<std::uint8_t> message;
        for (;;) {
            const auto seen = signal_.load(std::memory_order_acquire);
            QueuedHeader header{};
            while (queue_.readable() >= sizeof header) {
                queue_.read(&header, sizeof header);
                message.resize(header.size);
                queue_.read(message.data(), header.size);
                const auto arrived_us = jack_frames_to_time(client_, header.frame);
                const auto now_us = jack_get_time();
                const double age_ms =
                    (static_cast<double>(now_us) - static_cast<double>(arrived_us)) / 1000.0;
                receive_(message, age_ms);
            }
            if (stop_.load()) return;
            signal_.wait(seen, std::memory_order_acquire);
        }
    }

    jack_client_t* client_;
    std::shared_ptr<const ServerLink> link_;
    jack_port_t* port_ = nullptr;
    ByteRing queue_;
    ReceiveFn receive_;
    std::atomic<std::uint32_t> signal_{0};
    std::atomic<bool> stop_{false};
    std::thread delivery_;
};

class JackClient final : public Client {
public:
    explicit JackClient(jack_client_t* client) : client_(client), link_(std::make_shared<ServerLink>()) {
        jack_on_info_shutdown(client_, ServerLink::on_shutdown, link_.get());
    }
    ~JackClient() override {
        if (!link_->gone()) {
            jack_client_close(client_);
            return;
        }
        // libjack crashes closing a client whose server died: such a client
        // is left as it is, with the link its notices were given.
        static std::mutex kept_mutex;
        static auto* kept = new std::vector<std::shared_ptr<ServerLink>>();
        const std::lock_guard lock(kept_mutex);
        kept->push_back(link_);
    }

    [[nodiscard]] std::optional<std::string> connection_lost() const override { return link_->lost(); }

    std::vector<std::optional<std::string>> destinations() override {
        return port_names(client_, JackPortIsInput);
    }
    std::vector<std::optional<std::string>> sources() override {
        return port_names(client_, JackPortIsOutput);
    }

    common::Result<std::unique_ptr<OutputPort>> connect_destination(const std::string& name,
                                                                    const std::string& connection) override {
        if (!claim_port()) return common::Error("error creating MIDI output port");
        jack_port_t* ours = nullptr;
        auto output = open_output(connection, ours);
        if (!output) return output;
        if (jack_connect(client_, jack_port_name(ours), name.c_str()) != 0)
            return common::Error("invalid port");
        // The destination must still be there under that name.
        auto* destination = jack_port_by_name(client_, name.c_str());
        if (!destination || name != jack_port_name(destination)) return common::Error("invalid port");
        return output;
    }

    common::Result<std::unique_ptr<OutputPort>> create_virtual_source(const std::string& name) override {
        if (!claim_port()) return common::Error("error creating virtual MIDI source");
        jack_port_t* ours = nullptr;
        auto output = open_output(name, ours);
        if (!output) return common::Error("error creating virtual MIDI source");
        return output;
    }

    common::Result<std::unique_ptr<InputPort>> connect_source(const std::string& name,
                                                              const std::string& connection,
                                                              ReceiveFn receive) override {
        if (!claim_port()) return common::Error("error creating MIDI input port");
        auto input = std::make_unique<JackInput>(client_, link_, std::move(receive));
        if (auto opened = input->open(name, connection); !opened) return std::move(opened).error();
        return std::unique_ptr<InputPort>(std::move(input));
    }

    bool wait_for_setup_change(std::chrono::milliseconds limit) override {
        if (!watching_) {
            if (!claim_port()) return false;
            jack_set_port_registration_callback(client_, on_port_registration, this);
            jack_set_client_registration_callback(client_, on_client_registration, this);
            if (jack_activate(client_) != 0) return false;
            watching_ = true;
        }
        // Changes since the last return count too, so none falls between two
        // waits. The shutdown notice cannot wake the wait (it may not take a
        // lock), so the wait looks at it a few times a second.
        constexpr auto kShutdownLook = std::chrono::milliseconds(100);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(change_mutex_);
        while (changes_ == seen_ && !link_->gone()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            change_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kShutdownLook));
        }
        seen_ = changes_;
        return true;
    }

private:
    // A client carries one port, or one watch: the real-time callback serves one thing.
    bool claim_port() { return !std::exchange(claimed_, true); }

    // Registers an output port and starts the cycle that serves it; `registered` receives the port.
    common::Result<std::unique_ptr<OutputPort>> open_output(const std::string& port_name,
                                                            jack_port_t*& registered) {
        auto* port =
            jack_port_register(client_, port_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!port) return common::Error("error creating MIDI output port");
        registered = port;
        auto output = std::make_unique<JackOutput>(client_, port, link_);
        if (jack_set_process_callback(client_, JackOutput::process, output.get()) != 0 ||
            jack_activate(client_) != 0) {
            return common::Error("error creating MIDI output port");
        }
        return std::unique_ptr<OutputPort>(std::move(output));
    }

    void note_change() {
        std::lock_guard lock(change_mutex_);
        ++changes_;
        change_cv_.notify_all();
    }
    static void on_port_registration(jack_port_id_t, int, void* arg) {
        static_cast<JackClient*>(arg)->note_change();
    }
    static void on_client_registration(const char*, int, void* arg) {
        static_cast<JackClient*>(arg)->note_change();
    }

    jack_client_t* client_;
    std::shared_ptr<ServerLink> link_;  // registered with JACK for the client's life
    bool claimed_ = false;
    bool watching_ = false;
    std::mutex change_mutex_;
    std::condition_variable change_cv_;
    std::uint64_t changes_ = 0;
    std::uint64_t seen_ = 0;  // changes_ at the last return of a wait
};

class JackLayer final : public PortLayer {
public:
    common::Result<std::unique_ptr<Client>, ClientFailure> create_client(const std::string& name) override {
        capture_native_messages();
        jack_status_t status{};
        jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client) return ClientFailure{static_cast<std::int32_t>(status)};
        return std::unique_ptr<Client>(std::make_unique<JackClient>(client));
    }
};

}  // namespace

std::unique_ptr<PortLayer> make_jack_layer() {
    return std::make_unique<JackLayer>();
}

}  // namespace bv_gateway_runtime::midi::port_layer
