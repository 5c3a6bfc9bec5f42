#include "bv_gateway_runtime/midi/setup_watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include "common/log.hpp"

namespace bv_gateway_runtime::midi::setup_watch {
namespace {

constexpr const char* kTarget = "bv_gateway_runtime::midi::setup_watch";
constexpr const char* kClientName = "Brenovalt Vudiduri Vodovi";
// How often the watcher tries to reach the platform again after losing it.
constexpr auto kReconnectPeriod = std::chrono::seconds(1);
// How long the watcher waits for a change: long when nothing is pending, short
// while a follower wants another look.
constexpr auto kQuietWait = std::chrono::seconds(60);
constexpr auto kRetryWait = std::chrono::milliseconds(250);

}  // namespace

// What the watcher thread shares with the rest of the process: the layer and
// the destinations it follows.
struct SetupWatcher::State {
    explicit State(port_layer::PortLayer& l) : layer(l) {}
    port_layer::PortLayer& layer;
    // Held while the thread makes a new client, so that once the watcher has
    // retired (its owner may then free the layer) the layer is never used again.
    std::mutex layer_mutex;
    bool retired = false;
    std::mutex tracked_mutex;  // "tracked destinations"; held only to copy or extend the list
    std::vector<std::weak_ptr<DestinationPresence>> tracked;
    std::vector<std::weak_ptr<SetupFollower>> followers;  // under tracked_mutex too
    std::mutex lists_mutex;  // "watched port lists"; held only to copy or replace them
    std::optional<PortLists> lists;
    std::atomic<bool> lists_wanted{false};

    void publish(std::optional<PortLists> read) {
        const std::lock_guard lock(lists_mutex);
        lists = std::move(read);
    }

    std::optional<PortLists> published() {
        lists_wanted.store(true, std::memory_order_relaxed);
        const std::lock_guard lock(lists_mutex);
        return lists;
    }

    static std::vector<std::string> readable(std::vector<std::optional<std::string>> names) {
        std::vector<std::string> read;
        for (auto& name : names) {
            if (name) read.push_back(std::move(*name));
        }
        return read;
    }

    // Reads both lists on the watcher's client and publishes them.
    std::vector<std::optional<std::string>> read_lists(port_layer::Client& client) {
        lists_wanted.store(false, std::memory_order_relaxed);
        auto destinations = client.destinations();
        publish(PortLists{readable(destinations), readable(client.sources())});
        return destinations;
    }

    std::vector<std::shared_ptr<DestinationPresence>> live_tracked() {
        std::lock_guard lock(tracked_mutex);
        std::erase_if(tracked, [](const auto& weak) { return weak.expired(); });
        std::vector<std::shared_ptr<DestinationPresence>> live;
        for (const auto& weak : tracked) {
            if (auto presence = weak.lock()) live.push_back(std::move(presence));
        }
        return live;
    }

    void check_destinations(const std::vector<std::optional<std::string>>& present) {
        auto live = live_tracked();
        if (live.empty()) return;
        for (const auto& presence : live) {
            if (presence->lost.load(std::memory_order_relaxed)) continue;
            const bool listed = std::any_of(present.begin(), present.end(), [&](const auto& name) {
                return name && *name == presence->name;
            });
            if (!listed) presence->lost.store(true, std::memory_order_release);
        }
    }

    std::vector<std::shared_ptr<SetupFollower>> live_followers() {
        std::lock_guard lock(tracked_mutex);
        std::erase_if(followers, [](const auto& weak) { return weak.expired(); });
        std::vector<std::shared_ptr<SetupFollower>> live;
        for (const auto& weak : followers) {
            if (auto follower = weak.lock()) live.push_back(std::move(follower));
        }
        return live;
    }

    // True when a follower wants another look soon. Followers may make clients
    // on the layer, so this holds the layer lock (a retired watcher tells nobody).
    bool tell_followers(port_layer::Client& client) {
        const std::lock_guard lock(layer_mutex);
        if (retired) return false;
        bool again = false;
        for (const auto& follower : live_followers())
            again = follower->setup_changed(client) || again;
        return again;
    }

    // Every followed destination is gone with the platform connection.
    void lose_destinations() {
        for (const auto& presence : live_tracked())
            presence->lost.store(true, std::memory_order_release);
        for (const auto& follower : live_followers())
            follower->platform_lost();
    }

    void run(std::promise<bool> report) {
        auto created = layer.create_client(kClientName);
        if (!created) {
            const auto names = layer.names();
            common::log::warn(kTarget, "{} setup watcher client create failed ({} {})", names.platform,
                              names.status, created.error().status);
            report.set_value(false);
            return;
        }
        std::unique_ptr<port_layer::Client> client = std::move(*created);
        read_lists(*client);
        report.set_value(true);
        bool look_again = false;
        for (;;) {
            if (!client) {
                std::this_thread::sleep_for(kReconnectPeriod);
                {
                    const std::lock_guard lock(layer_mutex);
                    if (retired) return;
                    if (auto again = layer.create_client(kClientName)) {
                        client = std::move(*again);
                        read_lists(*client);
                        common::log::info(
                            kTarget,
                            "MIDI setup watcher reconnected — the MIDI device list tracks hotplug again");
                    }
                }
                // What came back with the platform is followed again at once.
                if (client) look_again = tell_followers(*client);
                continue;
            }
            const bool notified = client->wait_for_setup_change(
                look_again ? std::chrono::milliseconds(kRetryWait) : std::chrono::milliseconds(kQuietWait));
            if (auto lost = client->connection_lost()) {
                common::log::warn(
                    kTarget,
                    "MIDI setup watcher lost its connection ({}) — the MIDI device list is stale "
                    "until it reconnects",
                    *lost);
                lose_destinations();
                publish(std::nullopt);
                client.reset();
                continue;
            }
            // A platform that reports changes is read after each; one that
            // does not, when the lists were asked for or destinations are followed.
            const bool read_now =
                notified || lists_wanted.load(std::memory_order_relaxed) || !live_tracked().empty();
            if (read_now) check_destinations(read_lists(*client));
            look_again = tell_followers(*client);
            if (!notified) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
};

SetupWatcher::SetupWatcher(port_layer::PortLayer& layer, std::chrono::milliseconds report_wait)
    : state_(std::make_shared<State>(layer)), report_wait_(report_wait) {}

SetupWatcher::~SetupWatcher() {
    const std::lock_guard lock(state_->layer_mutex);
    state_->retired = true;
}

void SetupWatcher::init() {
    std::call_once(once_, [this] {
        std::promise<bool> report;
        auto reported = report.get_future();
        try {
            std::thread thread([state = state_, report = std::move(report)]() mutable {
                pthread_setname_np(pthread_self(), "coremidi-setup");
                state->run(std::move(report));
            });
            thread.detach();
            threads_started_.fetch_add(1);
        } catch (const std::system_error& error) {
            common::log::warn(
                kTarget,
                "{} setup watcher did not start ({}) — the MIDI device list will not track "
                "hotplug until restart",
                state_->layer.names().platform, error.what());
            return;
        }
        bool up = false;
        if (reported.wait_for(report_wait_) == std::future_status::ready) {
            try {
                up = reported.get();
            } catch (const std::future_error&) {
                up = false;
            }
        }
        if (up) {
            common::log::debug(kTarget, "{} setup watcher up — device list tracks hotplug",
                               state_->layer.names().platform);
        } else {
            common::log::warn(
                kTarget,
                "{} setup watcher unavailable — the MIDI device list may be stale; restart "
                "the bridge after changing hardware",
                state_->layer.names().platform);
        }
    });
}

std::optional<PortLists> SetupWatcher::port_lists() {
    return state_->published();
}

std::shared_ptr<const DestinationPresence> SetupWatcher::track_destination(const std::string& name) {
    auto presence = std::make_shared<DestinationPresence>(name);
    std::lock_guard lock(state_->tracked_mutex);
    state_->tracked.push_back(presence);
    return presence;
}

void SetupWatcher::follow(std::weak_ptr<SetupFollower> follower) {
    std::lock_guard lock(state_->tracked_mutex);
    state_->followers.push_back(std::move(follower));
}

SetupWatcher& process_watcher() {
    // Never destroyed: its thread runs until the process ends.
    static auto* watcher = new SetupWatcher(port_layer::system());
    return *watcher;
}

void init() {
    process_watcher().init();
}

}  // namespace bv_gateway_runtime::midi::setup_watch
