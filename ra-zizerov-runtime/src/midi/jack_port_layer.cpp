// MIDI on JACK through libjack. Outgoing messages carry the instant they
// are due on JACK's clock and go out at the frame of that instant: a message
// handed over ahead of time lands on its due frame; one sent at once is due
// one period after its send. Incoming messages are stamped with the instant
// their cycle woke plus their offset in it, and each cycle vouches that the
// source sent nothing else before its end (jack_input_cycle.hpp). A client whose server shut down
// learns it from JACK's shutdown notice, and its ports fail every send from
// then on.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/thread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <thread>
#include <vector>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "byte_ring.hpp"
#include "jack_cancellation.hpp"
#include "jack_clients.hpp"
#include "jack_cycle.hpp"
#include "jack_input_cycle.hpp"
#include "platform_layers.hpp"

namespace bv_gateway_runtime::midi::port_layer {
namespace {

constexpr std::size_t kQueueBytes = 1 << 16;
// The largest message either queue carries; longer incoming ones are dropped.
constexpr std::uint32_t kMaxMessage = 4096;
constexpr const char* kServerGone = "JACK server shut down";

using jack_clients::ServerLink;

// Whether a full port name ("client:port") is a connection port of a client
// named `bridge`, or of one that JACK renamed to "bridge-NN" because the name
// was taken.
bool is_bridge_connection_port(std::string_view port, std::string_view bridge) {
    const auto colon = port.find(':');
    if (colon == std::string_view::npos) return false;
    const auto owner = port.substr(0, colon);
    const auto short_name = port.substr(colon + 1);
    if (short_name != kOutputConnectionName && short_name != kInputConnectionName) return false;
    if (!owner.starts_with(bridge)) return false;
    const auto suffix = owner.substr(bridge.size());
    if (suffix.empty()) return true;
    return suffix.size() > 1 && suffix[0] == '-' &&
           std::all_of(suffix.begin() + 1, suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::optional<std::string>> port_names(jack_client_t* client, const std::string& bridge,
                                                   unsigned long flags) {
    std::vector<std::optional<std::string>> names;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!ports) return names;
    for (const char** port = ports; *port; ++port) {
        if (!is_bridge_connection_port(*port, bridge)) names.emplace_back(std::string(*port));
    }
    jack_free(ports);
    return names;
}

class JackOutput final : public OutputPort {
public:
    JackOutput(jack_client_t* client, jack_port_t* port, std::shared_ptr<const ServerLink> link)
        : client_(client), port_(port), link_(std::move(link)), queue_(kQueueBytes), watch_(jack_get_time()) {}

    // Stops the cycle that serves the port and unregisters it (lifecycle
    // thread). A client whose server is gone has nothing left to stop, and
    // libjack must not be asked to.
    void stop() {
        if (link_->gone()) return;
        jack_deactivate(client_);
        jack_port_unregister(client_, port_);
    }

    // At once: one period after the send instant, at its offset, so that
    // messages keep the spacing of their sends.
    common::Status send(std::span<const std::uint8_t> message) override {
        // No cycle drains the queue once the server is gone.
        const auto use = link_->use();
        if (!use) return common::Error(link_->lost().value_or(kServerGone));
        return queue(message, jack_get_time() + period_usecs());
    }

    // The cycle that holds a message's instant starts up to one period
    // before it; a little more covers the emitter's wake-up.
    [[nodiscard]] std::optional<double> schedule_lead_ms() const override {
        const auto use = link_->use();
        if (!use) return std::nullopt;  // libjack must not be asked about a dead server
        return static_cast<double>(period_usecs()) / 1000.0 + kScheduleMarginMs;
    }

    // The reference clock and JACK's clock are both read now, so the
    // message's instant is the same distance ahead on JACK's clock.
    common::Status send_due(std::span<const std::uint8_t> message, double due_in_ms) override {
        if (auto lost = link_->lost()) return common::Error(std::move(*lost));
        const double clamped_ms = std::clamp(due_in_ms, -kFurthestMs, kFurthestMs);
        const auto now = static_cast<std::int64_t>(jack_get_time());
        const auto due = now + static_cast<std::int64_t>(std::llround(clamped_ms * 1000.0));
        return queue(message, static_cast<jack_time_t>(std::max<std::int64_t>(due, 0)));
    }

    [[nodiscard]] PortCondition condition() const override {
        if (link_->gone()) return PortCondition::Lost;
        return watch_.stalled(jack_get_time()) ? PortCondition::Stalled : PortCondition::Serving;
    }
    [[nodiscard]] std::uint64_t late_drops() const override { return late_drops_.load(std::memory_order_relaxed); }

    // The real-time cycle: the queued messages whose instants fall before the
    // cycle's end go out at the offsets of their instants within it (JACK's
    // own frame clock maps instants to frames, unless it is far from the time
    // the cycle runs, as while a server catches up after a stall); those
    // already past go out at its start, unless they are stale by the time the
    // cycle runs, which are dropped and counted. Messages stay in the order
    // they were queued.
    static int process(jack_nframes_t frames, void* arg) {
        return jack_cancellation::held_off([&] { return cycle(frames, *static_cast<JackOutput*>(arg)); });
    }
    static int cycle(jack_nframes_t frames, JackOutput& self) {
        void* buffer = jack_port_get_buffer(self.port_, frames);
        jack_midi_clear_buffer(buffer);
        const jack_time_t now = jack_get_time();
        const CycleSpan cycle = placed_span(self.current_cycle(frames), now, self.period_usecs());
        const auto stale = drain_cycle(self.queue_, cycle, now, [buffer](std::uint32_t offset, std::uint32_t size) {
            return jack_midi_event_reserve(buffer, offset, size);
        });
        if (stale != 0) self.late_drops_.fetch_add(stale, std::memory_order_relaxed);
        self.watch_.note_cycle(now);
        return 0;
    }

private:
    static constexpr double kScheduleMarginMs = 2.0;
    // Further ahead than this, a message is a caller's mistake, not a schedule.
    static constexpr double kFurthestMs = 10'000.0;

    CycleSpan current_cycle(jack_nframes_t frames) const {
        jack_nframes_t current_frames = 0;
        jack_time_t current_usecs = 0;
        jack_time_t next_usecs = 0;
        float period = 0.0f;
        if (jack_get_cycle_times(client_, &current_frames, &current_usecs, &next_usecs, &period) != 0 ||
            next_usecs <= current_usecs) {
            current_usecs = jack_frames_to_time(client_, jack_last_frame_time(client_));
            next_usecs = current_usecs + period_usecs();
        }
        return {current_usecs, next_usecs, frames};
    }

    [[nodiscard]] jack_time_t period_usecs() const {
        const double rate = std::max<double>(jack_get_sample_rate(client_), 1.0);
        return static_cast<jack_time_t>(std::llround(jack_get_buffer_size(client_) * 1e6 / rate));
    }

    common::Status queue(std::span<const std::uint8_t> message, jack_time_t due_usecs) {
        if (message.empty() || message.size() > kMaxMessage) return common::Error("invalid MIDI message");
        const OutgoingHeader header{due_usecs, static_cast<std::uint32_t>(message.size())};
        if (!queue_.write(&header, sizeof header, message.data(), message.size())) {
            return common::Error("MIDI output queue full");
        }
        return common::ok();
    }

    jack_client_t* client_;
    jack_port_t* port_;
    std::shared_ptr<const ServerLink> link_;
    ByteRing queue_;
    CycleWatch watch_;
    std::atomic<std::uint64_t> late_drops_{0};
};

class JackInput final : public InputPort {
public:
    JackInput(jack_client_t* client, std::shared_ptr<const ServerLink> link, ReceiveFn receive)
        : client_(client),
          link_(std::move(link)),
          queue_(kQueueBytes),
          cycles_(queue_),
          receive_(std::move(receive)) {}
    ~JackInput() override { end_delivery(); }

    // Stops the cycle and unregisters the port (lifecycle thread).
    void stop() {
        if (link_->gone()) return;
        jack_deactivate(client_);
        if (port_) jack_port_unregister(client_, port_);
    }

    void end_delivery() {
        stop_.store(true);
        ready_.release();
        if (delivery_.joinable()) delivery_.join();
    }

    common::Status open(const std::string& source, const std::string& connection) {
        if (link_->gone()) return common::Error("error creating MIDI input port");
        port_ = jack_port_register(client_, connection.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!port_) return common::Error("error creating MIDI input port");
        if (jack_set_process_callback(client_, process, this) != 0) {
            return common::Error("error creating MIDI input port");
        }
        delivery_ = std::thread([this] { deliver(); });
        // Under a real-time server the hand-over keeps pace with the cycles,
        // just below them: at a normal priority a busy machine holds it up by
        // hundreds of milliseconds. Without the grant it runs as it is.
        if (jack_is_realtime(client_)) {
            const int priority = jack_client_real_time_priority(client_) - 1;
            if (priority > 0) jack_acquire_real_time_scheduling(delivery_.native_handle(), priority);
        }
        if (jack_activate(client_) != 0) return common::Error("error connecting MIDI input port");
        if (!jack_port_by_name(client_, source.c_str())) return common::Error("invalid port");
        if (jack_connect(client_, source.c_str(), jack_port_name(port_)) != 0) {
            return common::Error("error connecting MIDI input port");
        }
        return common::ok();
    }

    [[nodiscard]] bool connected() const override {
        // libjack must not be asked about a dead server.
        const auto use = link_->use();
        return use && port_ != nullptr && jack_port_connected(port_) > 0;
    }

private:
    // The hand-over looks at least this often, so that it can vouch for a
    // source whose server stopped running cycles.
    static constexpr std::chrono::milliseconds kLookEvery{50};
    // Two readings of JACK's clock around one of the receiver's closer than
    // this date the receiver's reading well enough.
    static constexpr std::uint64_t kClockPairUsecs = 200;

    static int process(jack_nframes_t frames, void* arg) {
        return jack_cancellation::held_off([&] { return cycle(frames, *static_cast<JackInput*>(arg)); });
    }
    static int cycle(jack_nframes_t frames, JackInput& self) {
        // The buffer holds what the connected clients wrote in this cycle, at
        // their offsets in it. Each is dated from the instant this cycle woke,
        // read off JACK's clock, plus its offset: JACK's estimate of when a
        // frame was due strays by tens of milliseconds from the real time on a
        // busy or free-running server, while a message is never seen before
        // its cycle wakes.
        const jack_time_t woke_usecs = jack_get_time();
        const double usecs_per_frame = 1e6 / std::max<double>(jack_get_sample_rate(self.client_), 1.0);
        self.cycles_.begin(woke_usecs, static_cast<std::uint64_t>(std::llround(frames * usecs_per_frame)));
        void* buffer = jack_port_get_buffer(self.port_, frames);
        const auto count = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0 || event.size > kMaxMessage) {
                continue;
            }
            const auto offset_usecs = static_cast<jack_time_t>(std::llround(event.time * usecs_per_frame));
            self.cycles_.message(woke_usecs + offset_usecs, {event.buffer, event.size});
        }
        if (self.cycles_.end(jack_get_time(), jack_last_frame_time(self.client_))) self.ready_.release();
        return 0;
    }

    // JACK's clock against the receiver's, read as close together as a few
    // tries allow; none while the receiver's clock has no time.
    struct Look {
        ClockPair clocks;
        double looked_ms = 0.0;
        std::uint64_t jack_usecs = 0;
    };
    std::optional<Look> look() const {
        std::optional<Look> best;
        std::uint64_t best_spread = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const jack_time_t before = jack_get_time();
            const auto now = receive_->now_ms();
            const jack_time_t after = jack_get_time();
            if (!now) return std::nullopt;
            const std::uint64_t spread = after - before;
            if (!best || spread < best_spread) {
                const double middle_ms = (static_cast<double>(before) + static_cast<double>(after)) / 2000.0;
                best = Look{ClockPair{*now - middle_ms}, *now, after};
                best_spread = spread;
            }
            if (spread <= kClockPairUsecs) break;
        }
        return best;
    }

    void deliver() {
        std::vector<std::uint8_t> scratch;
        ServerFrames server;
        for (;;) {
            (void)ready_.try_acquire_for(kLookEvery);
            if (stop_.load()) return;
            const auto now = look();
            if (!now) {
                drop_queued(queue_);
                continue;
            }
            const auto taken_frame = cycles_.taken_frame();
            hand_over(queue_, now->clocks, now->looked_ms, *receive_, scratch);
            // A server that has gone carries nothing more to this port; one
            // that stopped running cycles carries nothing until it runs again,
            // and what it carries then is dated then.
            if (link_->gone() ||
                server.stalled_at(jack_last_frame_time(client_), now->jack_usecs, taken_frame)) {
                receive_->heard(now->looked_ms, now->looked_ms);
            }
        }
    }

    jack_client_t* client_;
    std::shared_ptr<const ServerLink> link_;
    jack_port_t* port_ = nullptr;
    ByteRing queue_;
    IncomingCycles cycles_;  // the process cycle's, but for its frame taken
    ReceiveFn receive_;
    std::counting_semaphore<> ready_{0};
    std::atomic<bool> stop_{false};
    std::thread delivery_;
};

// What a port's owner holds: the port itself lives on with the stop handed
// to the lifecycle thread until that stop has returned, so that a cycle the
// server still runs never meets a freed port.
template <class Port>
void stop_on_lifecycle_thread(std::shared_ptr<Port> port) {
    jack_lifecycle::run([port = std::move(port)] { port->stop(); }, jack_lifecycle::kStopWait);
}

class JackOutputHandle final : public OutputPort {
public:
    explicit JackOutputHandle(std::shared_ptr<JackOutput> output) : output_(std::move(output)) {}
    ~JackOutputHandle() override { stop_on_lifecycle_thread(std::move(output_)); }
    JackOutputHandle(const JackOutputHandle&) = delete;
    JackOutputHandle& operator=(const JackOutputHandle&) = delete;

    common::Status send(std::span<const std::uint8_t> message) override { return output_->send(message); }
    [[nodiscard]] std::optional<double> schedule_lead_ms() const override {
        return output_->schedule_lead_ms();
    }
    common::Status send_due(std::span<const std::uint8_t> message, double due_in_ms) override {
        return output_->send_due(message, due_in_ms);
    }
    [[nodiscard]] PortCondition condition() const override { return output_->condition(); }
    [[nodiscard]] std::uint64_t late_drops() const override { return output_->late_drops(); }

private:
    std::shared_ptr<JackOutput> output_;
};

class JackInputHandle final : public InputPort {
public:
    explicit JackInputHandle(std::shared_ptr<JackInput> input) : input_(std::move(input)) {}
    ~JackInputHandle() override {
        input_->end_delivery();
        stop_on_lifecycle_thread(std::move(input_));
    }
    JackInputHandle(const JackInputHandle&) = delete;
    JackInputHandle& operator=(const JackInputHandle&) = delete;

private:
    std::shared_ptr<JackInput> input_;
};

// The setup changes JACK reports to a watching client (on JACK's notification thread).
struct SetupChanges {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;

    void note() {
        const std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    static void on_port_registration(jack_port_id_t, int, void* arg) {
        jack_cancellation::held_off([arg] { static_cast<SetupChanges*>(arg)->note(); });
    }
    static void on_client_registration(const char*, int, void* arg) {
        jack_cancellation::held_off([arg] { static_cast<SetupChanges*>(arg)->note(); });
    }
};

// A call's outcome handed from the lifecycle thread to a waiter that may have
// given up on it.
template <class Value>
struct Handover {
    std::mutex mutex;
    std::optional<Value> value;
    bool abandoned = false;

    // False when nobody waits for the value any more.
    bool give(Value given) {
        const std::lock_guard lock(mutex);
        if (abandoned) return false;
        value = std::move(given);
        return true;
    }
    std::optional<Value> take_or_abandon() {
        const std::lock_guard lock(mutex);
        if (!value) abandoned = true;
        return std::move(value);
    }
};

class JackClient final : public Client {
public:
    explicit JackClient(jack_clients::OpenClient open)
        : open_(std::move(open)), changes_(std::make_shared<SetupChanges>()) {}
    // After the stop of its port (handed over before), the client waits idle
    // for another use, unless it was given JACK's notices for a watch.
    ~JackClient() override {
        jack_lifecycle::run(
            [open = std::move(open_), reusable = use_ != Use::Watch, changes = changes_]() mutable {
                jack_clients::release(std::move(open), reusable);
            },
            jack_lifecycle::kStopWait);
    }

    [[nodiscard]] std::optional<std::string> connection_lost() const override { return open_.link->lost(); }

    std::vector<std::optional<std::string>> destinations() override {
        const auto use = open_.link->use();
        if (!use) return {};
        return port_names(open_.handle, open_.name, JackPortIsInput);
    }
    std::vector<std::optional<std::string>> sources() override {
        const auto use = open_.link->use();
        if (!use) return {};
        return port_names(open_.handle, open_.name, JackPortIsOutput);
    }

    common::Result<std::unique_ptr<OutputPort>> connect_destination(const std::string& name,
                                                                    const std::string& connection) override {
        if (!claim_port()) return common::Error("error creating MIDI output port");
        return open_output(connection, name, "error creating MIDI output port");
    }

    common::Result<std::unique_ptr<OutputPort>> create_virtual_source(const std::string& name) override {
        if (!claim_port()) return common::Error("error creating virtual MIDI source");
        return open_output(name, std::nullopt, "error creating virtual MIDI source");
    }

    common::Result<std::unique_ptr<InputPort>> connect_source(const std::string& name,
                                                              const std::string& connection,
                                                              ReceiveFn receive) override {
        if (!claim_port()) return common::Error("error creating MIDI input port");
        auto input = std::make_shared<JackInput>(open_.handle, open_.link, std::move(receive));
        using Opened = common::Status;
        auto handover = std::make_shared<Handover<Opened>>();
        jack_lifecycle::run(
            [input, handover, name, connection] {
                Opened opened = input->open(name, connection);
                if (!opened) input->stop();
                if (handover->give(opened)) return;
                if (opened) input->stop();  // nobody waits: undone here
                input->end_delivery();
            },
            jack_lifecycle::kOpenWait);
        auto opened = handover->take_or_abandon();
        if (!opened) return common::Error("error connecting MIDI input port");
        if (!*opened) {
            input->end_delivery();
            return std::move(*opened).error();
        }
        return std::unique_ptr<InputPort>(std::make_unique<JackInputHandle>(std::move(input)));
    }

    bool wait_for_setup_change(std::chrono::milliseconds limit) override {
        if (!watching_ && !start_watching()) return false;
        // Changes since the last return count too, so none falls between two
        // waits. The shutdown notice cannot wake the wait (it may not take a
        // lock), so the wait looks at it a few times a second.
        constexpr auto kShutdownLook = std::chrono::milliseconds(100);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(changes_->mutex);
        while (changes_->count == seen_ && !open_.link->gone()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            changes_->changed.wait_for(
                lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kShutdownLook));
        }
        seen_ = changes_->count;
        return true;
    }

private:
    // A client carries one port, or one watch: the real-time callback serves one thing.
    enum class Use : std::uint8_t { None, Port, Watch };
    bool claim(Use use) {
        if (use_ != Use::None) return false;
        use_ = use;
        return true;
    }
    bool claim_port() { return claim(Use::Port); }

    // The watch starts with the client's activation. One that has not
    // returned in time is looked at again at the next wait, and one that
    // failed is tried again then, so that the watcher does not fall back to
    // polling for good; at most one runs at a time.
    bool start_watching() {
        enum : int { kRunning = 0, kActive = 1, kFailed = 2 };
        if (!activation_) {
            if (use_ != Use::Watch && !claim(Use::Watch)) return false;
            activation_ = std::make_shared<std::atomic<int>>(kRunning);
            jack_lifecycle::run(
                [activation = activation_, changes = changes_, client = open_.handle, link = open_.link] {
                    if (link->gone()) {  // closed with its server
                        activation->store(kFailed, std::memory_order_release);
                        return;
                    }
                    jack_set_port_registration_callback(client, SetupChanges::on_port_registration,
                                                        changes.get());
                    jack_set_client_registration_callback(client, SetupChanges::on_client_registration,
                                                          changes.get());
                    activation->store(jack_activate(client) == 0 ? kActive : kFailed,
                                      std::memory_order_release);
                },
                jack_lifecycle::kOpenWait);
        }
        switch (activation_->load(std::memory_order_acquire)) {
            case kActive:
                watching_ = true;
                return true;
            case kFailed:
                activation_.reset();
                return false;
            default:
                return false;
        }
    }

    // Registers an output port, starts the cycle that serves it and, for a
    // connection, connects it to `destination`, on the lifecycle thread.
    common::Result<std::unique_ptr<OutputPort>> open_output(const std::string& port_name,
                                                            std::optional<std::string> destination,
                                                            const char* failure) {
        using Opened = common::Result<std::shared_ptr<JackOutput>>;
        auto handover = std::make_shared<Handover<Opened>>();
        jack_lifecycle::run(
            [handover, client = open_.handle, link = open_.link, port_name, destination, failure] {
                Opened opened = start_output(client, link, port_name, destination, failure);
                if (!handover->give(opened) && opened) (*opened)->stop();  // nobody waits: undone here
            },
            jack_lifecycle::kOpenWait);
        auto opened = handover->take_or_abandon();
        if (!opened) return common::Error(failure);
        if (!*opened) return std::move(*opened).error();
        return std::unique_ptr<OutputPort>(std::make_unique<JackOutputHandle>(std::move(**opened)));
    }

    static common::Result<std::shared_ptr<JackOutput>> start_output(
        jack_client_t* client, const std::shared_ptr<ServerLink>& link, const std::string& port_name,
        const std::optional<std::string>& destination, const char* failure) {
        if (link->gone()) return common::Error(failure);  // closed with its server
        auto* port =
            jack_port_register(client, port_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!port) return common::Error(failure);
        auto output = std::make_shared<JackOutput>(client, port, link);
        if (jack_set_process_callback(client, JackOutput::process, output.get()) != 0 ||
            jack_activate(client) != 0) {
            output->stop();
            return common::Error(failure);
        }
        if (!destination) return output;
        bool connected = jack_connect(client, jack_port_name(port), destination->c_str()) == 0;
        // The destination must still be there under that name.
        if (connected) {
            auto* found = jack_port_by_name(client, destination->c_str());
            connected = found != nullptr && *destination == jack_port_name(found);
        }
        if (!connected) {
            output->stop();
            return common::Error("invalid port");
        }
        return output;
    }

    jack_clients::OpenClient open_;  // its link registered with JACK for the client's life
    std::shared_ptr<SetupChanges> changes_;  // given to JACK's registration callbacks for the client's life
    Use use_ = Use::None;
    std::shared_ptr<std::atomic<int>> activation_;  // the watch's activation, once handed over
    bool watching_ = false;
    std::uint64_t seen_ = 0;  // changes at the last return of a wait
};

class JackLayer final : public PortLayer {
public:
    common::Result<std::unique_ptr<Client>, ClientFailure> create_client(const std::string& name) override {
        capture_native_messages();
        auto handover = std::make_shared<Handover<jack_clients::Opened>>();
        jack_lifecycle::run(
            [handover, name] {
                auto opened = jack_clients::take_or_open(name);
                if (handover->give(opened) || !opened.client) return;
                jack_clients::release(std::move(*opened.client), true);  // nobody waits: kept for another
            },
            jack_lifecycle::kOpenWait);
        auto opened = handover->take_or_abandon();
        // Given up, not refused: the JACK server (or a call before this one)
        // has not answered in time.
        if (!opened)
            return ClientFailure{static_cast<std::int32_t>(JackFailure | JackServerError),
                                 jack_lifecycle::kNotAnswering};
        if (!opened->client)
            return ClientFailure{static_cast<std::int32_t>(opened->status), opened->refused.value_or("")};
        return std::unique_ptr<Client>(std::make_unique<JackClient>(std::move(*opened->client)));
    }
    [[nodiscard]] PlatformNames names() const override { return {"JACK", "JACK status"}; }
};

}  // namespace

std::unique_ptr<PortLayer> make_jack_layer() {
    return std::make_unique<JackLayer>();
}

}  // namespace bv_gateway_runtime::midi::port_layer
