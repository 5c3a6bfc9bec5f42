/*
 * Plays a MIDI platform in memory: ports are entries in lists, sent messages are recorded, and
 * incoming ones are handed to listeners on request. The layer, its clients and their ports share
 * one State by shared_ptr, so a port may outlive the layer that made it. Port changes raise a
 * generation count, which each client compares with the one it last saw. A failure that was set
 * stays in force until it is set again, with an empty optional to clear it.
 */
#include "bv_gateway_runtime/midi/fake_port_layer.hpp"

#include <algorithm>

namespace bv_gateway_runtime::midi::port_layer {

struct FakePortLayer::State {
    struct Listener {
        std::uint64_t id;
        std::string source;
        ReceiveFn receive;
        bool connected = true;  // false once its source was removed
    };
    struct Sent {
        std::string port;
        std::vector<std::uint8_t> message;
    };

    // Guards every field below. It is not recursive, so code that holds it must not destroy a port
    // or call a method that locks.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t setup_generation = 0;
    // An empty optional is a port without a name; it is listed but cannot be connected to by name.
    std::vector<std::optional<std::string>> destinations;
    std::vector<std::optional<std::string>> sources;
    // Kept apart from `sources`, since each entry here lasts only as long as the output port that
    // created it.
    std::vector<std::string> virtual_sources;
    std::vector<Listener> listeners;
    std::uint64_t next_listener = 1;
    std::vector<Sent> sent;
    std::vector<std::string> client_names;
    std::vector<std::string> connection_names;
    std::optional<std::int32_t> client_failure;
    bool clients_held = false;
    std::condition_variable clients_released;
    std::optional<std::string> connect_failure;
    std::optional<std::string> virtual_failure;
    std::optional<std::string> failing_port;

    // The caller holds the mutex. All waiters are woken because each client tracks the generation
    // it has seen for itself.
    void note_setup_change() {
        ++setup_generation;
        changed.notify_all();
    }
};

namespace {

using State = FakePortLayer::State;

class FakeOutput final : public OutputPort {
public:
    FakeOutput(std::shared_ptr<State> state, std::string port, bool is_virtual)
        : state_(std::move(state)), port_(std::move(port)), virtual_(is_virtual) {}
    ~FakeOutput() override {
        // Only a virtual port owns an entry in the lists; a connected output leaves its
        // destination in place.
        if (!virtual_) return;
        std::lock_guard lock(state_->mutex);
        auto& names = state_->virtual_sources;
        // Erases one entry only, so a second virtual source of the same name stays listed.
        if (auto found = std::find(names.begin(), names.end(), port_); found != names.end())
            names.erase(found);
        state_->note_setup_change();
    }
    common::Status send(std::span<const std::uint8_t> message) override {
        std::lock_guard lock(state_->mutex);
        // An empty `failing_port` equals no string, so by default nothing is refused. A refused
        // message is not recorded.
        if (state_->failing_port == port_) return common::Error("refused by the fake platform");
        state_->sent.push_back({port_, std::vector<std::uint8_t>(message.begin(), message.end())});
        return common::ok();
    }

private:
    std::shared_ptr<State> state_;
    std::string port_;
    bool virtual_;
};

class FakeInput final : public InputPort {
public:
    FakeInput(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    // Looks the listener up by id each time, as its place in the vector shifts when others are
    // erased.
    [[nodiscard]] bool connected() const override {
        std::lock_guard lock(state_->mutex);
        const auto& listeners = state_->listeners;
        return std::any_of(listeners.begin(), listeners.end(),
                           [&](const auto& l) { return l.id == id_ && l.connected; });
    }
    ~FakeInput() override {
        // Declared before the lock, so it is destroyed after the lock is released: dropping the
        // receiver may run code that needs the same mutex.
        ReceiveFn released;  // dropped outside the lock
        std::lock_guard lock(state_->mutex);
        auto& listeners = state_->listeners;
        auto found =
            std::find_if(listeners.begin(), listeners.end(), [&](const auto& l) { return l.id == id_; });
        if (found != listeners.end()) {
            released = std::move(found->receive);
            listeners.erase(found);
        }
    }

private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
};

class FakeClient final : public Client {
public:
    // The caller holds the state's lock.
    FakeClient(std::shared_ptr<State> state, std::uint64_t generation)
        : state_(std::move(state)), seen_(generation) {}

    std::vector<std::optional<std::string>> destinations() override {
        std::lock_guard lock(state_->mutex);
        return state_->destinations;
    }
    std::vector<std::optional<std::string>> sources() override {
        std::lock_guard lock(state_->mutex);
        auto names = state_->sources;
        names.insert(names.end(), state_->virtual_sources.begin(), state_->virtual_sources.end());
        return names;
    }
    common::Result<std::unique_ptr<OutputPort>> connect_destination(const std::string& name,
                                                                    const std::string& connection) override {
        std::lock_guard lock(state_->mutex);
        // Recorded before the checks, so connection_names() also shows attempts that failed.
        state_->connection_names.push_back(connection);
        if (state_->connect_failure) return common::Error(*state_->connect_failure);
        const auto& list = state_->destinations;
        // The name is wrapped in an optional to match the list's type, so an unnamed entry never
        // matches, not even for an empty name.
        if (std::find(list.begin(), list.end(), std::optional<std::string>(name)) == list.end()) {
            return common::Error("invalid port");
        }
        return std::unique_ptr<OutputPort>(std::make_unique<FakeOutput>(state_, name, false));
    }
    common::Result<std::unique_ptr<OutputPort>> create_virtual_source(const std::string& name) override {
        std::lock_guard lock(state_->mutex);
        if (state_->virtual_failure) return common::Error(*state_->virtual_failure);
        state_->virtual_sources.push_back(name);
        // Counts for the creating client too: its next wait returns at once.
        state_->note_setup_change();
        return std::unique_ptr<OutputPort>(std::make_unique<FakeOutput>(state_, name, true));
    }
    common::Result<std::unique_ptr<InputPort>> connect_source(const std::string& name,
                                                              const std::string& connection,
                                                              ReceiveFn receive) override {
        std::lock_guard lock(state_->mutex);
        state_->connection_names.push_back(connection);
        if (state_->connect_failure) return common::Error(*state_->connect_failure);
        const auto& list = state_->sources;
        const auto& virtuals = state_->virtual_sources;
        // Virtual sources can be connected to as well, in keeping with what sources() lists.
        if (std::find(list.begin(), list.end(), std::optional<std::string>(name)) == list.end() &&
            std::find(virtuals.begin(), virtuals.end(), name) == virtuals.end()) {
            return common::Error("invalid port");
        }
        // Ids are not reused, so an input cannot find or erase the listener of a later one.
        const auto id = state_->next_listener++;
        state_->listeners.push_back({id, name, std::move(receive)});
        return std::unique_ptr<InputPort>(std::make_unique<FakeInput>(state_, id));
    }
    bool wait_for_setup_change(std::chrono::milliseconds limit) override {
        // Changes since the last return count too, so none falls between two waits.
        std::unique_lock lock(state_->mutex);
        // With generation 4 seen and two ports added before the call, the count is 6 and the wait
        // returns at once; storing 6 lets one return cover both changes.
        state_->changed.wait_for(lock, limit, [&] { return state_->setup_generation != seen_; });
        seen_ = state_->setup_generation;
        // Also true when the limit passes without a change, so the result does not tell the two
        // apart.
        return true;
    }

private:
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;  // the setup generation at the last return of a wait
};

}  // namespace

FakePortLayer::FakePortLayer(PlatformNames names) : names_(names), state_(std::make_shared<State>()) {}

common::Result<std::unique_ptr<Client>, ClientFailure> FakePortLayer::create_client(const std::string& name) {
    std::unique_lock lock(state_->mutex);
    // Waiting gives up the mutex, so another thread can still change the state and call
    // release_clients().
    state_->clients_released.wait(lock, [&] { return !state_->clients_held; });
    // Checked after the hold, so a failure set while the call was held back applies to it. A
    // failed call leaves no client name behind.
    if (state_->client_failure) return ClientFailure{*state_->client_failure, ""};
    state_->client_names.push_back(name);
    // The client starts from the current generation, so ports added earlier do not end its first
    // wait.
    return std::unique_ptr<Client>(std::make_unique<FakeClient>(state_, state_->setup_generation));
}

void FakePortLayer::add_destination(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    state_->destinations.emplace_back(name);
    state_->note_setup_change();
}
void FakePortLayer::add_source(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    state_->sources.emplace_back(name);
    state_->note_setup_change();
}
// Raises no setup change, so a waiting client is not woken; the entry shows the next time
// destinations() is called.
void FakePortLayer::add_unnamed_destination() {
    std::lock_guard lock(state_->mutex);
    state_->destinations.emplace_back(std::nullopt);
}
void FakePortLayer::add_unnamed_source() {
    std::lock_guard lock(state_->mutex);
    state_->sources.emplace_back(std::nullopt);
}
void FakePortLayer::remove_destination(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    auto& list = state_->destinations;
    // Removes the first match only. The change is noted below even when nothing matched.
    if (auto found = std::find(list.begin(), list.end(), std::optional<std::string>(name));
        found != list.end()) {
        list.erase(found);
    }
    state_->note_setup_change();
}
void FakePortLayer::remove_source(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    auto& list = state_->sources;
    if (auto found = std::find(list.begin(), list.end(), std::optional<std::string>(name));
        found != list.end()) {
        list.erase(found);
    }
    // Listeners are marked, not erased, because their FakeInput still refers to them and reports
    // the loss through connected(). Adding the source again does not revive them; a new
    // connect_source() is needed.
    for (auto& listener : state_->listeners) {
        if (listener.source == name) listener.connected = false;
    }
    state_->note_setup_change();
}
void FakePortLayer::fail_clients(std::optional<std::int32_t> status) {
    std::lock_guard lock(state_->mutex);
    state_->client_failure = status;
}
// Makes create_client() block until release_clients() is called, which has to come from another
// thread than the blocked one.
void FakePortLayer::hold_clients() {
    std::lock_guard lock(state_->mutex);
    state_->clients_held = true;
}
void FakePortLayer::release_clients() {
    std::lock_guard lock(state_->mutex);
    state_->clients_held = false;
    // Wakes all, since several create_client() calls may be held at once.
    state_->clients_released.notify_all();
}
void FakePortLayer::fail_connects(std::optional<std::string> reason) {
    std::lock_guard lock(state_->mutex);
    state_->connect_failure = std::move(reason);
}
void FakePortLayer::fail_virtual_sources(std::optional<std::string> reason) {
    std::lock_guard lock(state_->mutex);
    state_->virtual_failure = std::move(reason);
}
void FakePortLayer::fail_sends_to(std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    state_->failing_port = std::move(name);
}

// Returns copies in the order they were sent; they stay available after the port is closed.
std::vector<std::vector<std::uint8_t>> FakePortLayer::sent_to(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::vector<std::uint8_t>> messages;
    for (const auto& sent : state_->sent) {
        if (sent.port == name) messages.push_back(sent.message);
    }
    return messages;
}
std::vector<std::string> FakePortLayer::client_names() const {
    std::lock_guard lock(state_->mutex);
    return state_->client_names;
}
std::vector<std::string> FakePortLayer::connection_names() const {
    std::lock_guard lock(state_->mutex);
    return state_->connection_names;
}
bool FakePortLayer::has_virtual_source(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    const auto& names = state_->virtual_sources;
    return std::find(names.begin(), names.end(), name) != names.end();
}
// Leaves out listeners whose source was removed, even while their input still exists.
int FakePortLayer::listeners_on(const std::string& source) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::count_if(state_->listeners.begin(), state_->listeners.end(),
                                          [&](const auto& l) { return l.source == source && l.connected; }));
}

void FakePortLayer::deliver(const std::string& source, const std::vector<std::uint8_t>& message,
                            double age_ms) {
    // Collected under the lock but called outside it, so a receiver may call back into the layer
    // without deadlock. One whose input closes in between is still called.
    std::vector<ReceiveFn> receivers;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& listener : state_->listeners) {
            if (listener.source == source && listener.connected) receivers.push_back(listener.receive);
        }
    }
    for (const auto& receiver : receivers) {
        // A receiver that gives no time gets no message. Otherwise the age is subtracted from its
        // own clock: at 500 ms, an age of 20 gives a stamp of 480.
        if (const auto now = receiver->now_ms()) receiver->message(message, *now - age_ms);
    }
}

}  // namespace bv_gateway_runtime::midi::port_layer
