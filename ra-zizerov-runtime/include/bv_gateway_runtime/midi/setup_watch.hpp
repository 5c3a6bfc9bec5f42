#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bv_gateway_runtime/midi/port_layer.hpp"

namespace bv_gateway_runtime::midi::setup_watch {

// Whether a connected destination is still there. The watcher sets `lost`
// once the destination has left the platform's list; it is never cleared
// (a destination that comes back is a new one and needs a new connection).
struct DestinationPresence {
    explicit DestinationPresence(std::string destination) : name(std::move(destination)) {}
    const std::string name;
    std::atomic<bool> lost{false};
};

// Something that follows the platform's setup on the watcher's thread.
class SetupFollower {
public:
    virtual ~SetupFollower() = default;
    // After a setup change, with the watcher's client to look at the ports.
    // True when it wants another look soon although nothing changes:
    // something it tried was refused for now.
    virtual bool setup_changed(port_layer::Client& client) = 0;
    // The watcher lost the platform (a JACK server that shut down).
    virtual void platform_lost() = 0;
};

// The MIDI destinations and sources as the watcher's client last read them,
// names in the platform's order.
struct PortLists {
    std::vector<std::string> destinations;
    std::vector<std::string> sources;
};

// The process's MIDI setup watcher: one thread, "coremidi-setup", with a
// client of its own that follows the platform's setup changes for as long
// as the process lives, so that port lists stay current and destinations
// that vanish are noticed, and tells its followers of every change. It reads the port lists on its own client after
// every change the platform reports (on a platform that reports none, when
// they have been asked for since the last reading), so that listing the
// ports opens no client of its own. When its client loses the platform (a JACK server
// that shut down) it marks every followed destination lost and makes a new
// client about once a second until the platform is back.
class SetupWatcher {
public:
    explicit SetupWatcher(port_layer::PortLayer& layer,
                          std::chrono::milliseconds report_wait = std::chrono::seconds(2));
    SetupWatcher(const SetupWatcher&) = delete;
    SetupWatcher& operator=(const SetupWatcher&) = delete;
    // The watcher thread runs on and keeps its own share of what it needs,
    // but never makes a client on the layer again.
    ~SetupWatcher();

    // Starts the watcher once; later and concurrent callers return once that
    // start has finished. Waits at most the report wait for the thread to
    // report; never fails.
    void init();

    // Follows a connected destination by name from now on.
    std::shared_ptr<const DestinationPresence> track_destination(const std::string& name);

    // Tells a follower of every setup change from now on, for as long as it lives.
    void follow(std::weak_ptr<SetupFollower> follower);

    // The port lists as last read; none while the watcher has no client. On a
    // platform that reports no changes, asking also has them read again at
    // the watcher's next turn (within about 250 ms).
    [[nodiscard]] std::optional<PortLists> port_lists();

    // Started threads (0 or 1), for tests.
    [[nodiscard]] int threads_started() const { return threads_started_.load(); }

private:
    struct State;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds report_wait_;
    std::once_flag once_;
    std::atomic<int> threads_started_{0};
};

// The process's watcher on the platform's layer.
SetupWatcher& process_watcher();

// Starts the process's watcher (see SetupWatcher::init).
void init();

}  // namespace bv_gateway_runtime::midi::setup_watch
