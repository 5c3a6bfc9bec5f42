#include "jack_clients.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace bv_gateway_runtime::midi::port_layer::jack_clients {
namespace {

// libjack crashes closing a client whose server died: such a client is
// left as it is, with the link its notices were given.
void keep_unclosed(std::shared_ptr<ServerLink> link) {
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<std::shared_ptr<ServerLink>>();
    const std::lock_guard lock(kept_mutex);
    kept->push_back(std::move(link));
}

// The idle clients, the most recently parked last. Never destroyed: the
// lifecycle thread may still use it while the process exits.
class IdleClients {
public:
    static IdleClients& instance() {
        static auto* idle = new IdleClients();
        return *idle;
    }

    // The client opened under `name` on `server` that JACK numbered lowest:
    // the same opens in the same order then show the same names as before,
    // in whatever order their ports closed (operators connect by name).
    std::optional<OpenClient> take(const std::string& name, const std::string& server) {
        std::optional<OpenClient> taken;
        {
            const std::lock_guard lock(mutex_);
            drop_lost();
            auto best = idle_.end();
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if (it->name != name || it->server != server) continue;
                if (best == idle_.end() || number(*it) < number(*best)) best = it;
            }
            if (best != idle_.end()) {
                taken = std::move(*best);
                idle_.erase(best);
            }
        }
        keep_lost();
        return taken;
    }

    // Parks `client`; beyond the bound the one JACK numbered highest (of
    // those, the longest idle) comes back, to be closed.
    std::optional<OpenClient> park(OpenClient client) {
        std::optional<OpenClient> pushed_out;
        {
            const std::lock_guard lock(mutex_);
            drop_lost();
            idle_.push_back(std::move(client));
            if (idle_.size() > kIdleKept) {
                auto highest = idle_.begin();
                for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                    if (number(*it) > number(*highest)) highest = it;
                }
                pushed_out = std::move(*highest);
                idle_.erase(highest);
            }
        }
        keep_lost();
        return pushed_out;
    }

private:
    // The number JACK put after the name it was opened under: 0 for the name
    // itself, NN for "name-NN", and past every number for anything else.
    static std::uint64_t number(const OpenClient& client) {
        constexpr std::uint64_t kUnnumbered = std::numeric_limits<std::uint64_t>::max();
        const std::string_view shown = client.shown_as;
        if (!shown.starts_with(client.name)) return kUnnumbered;
        const auto suffix = shown.substr(client.name.size());
        if (suffix.empty()) return 0;
        if (suffix.size() < 2 || suffix[0] != '-') return kUnnumbered;
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(suffix.data() + 1, suffix.data() + suffix.size(), value);
        if (error != std::errc() || end != suffix.data() + suffix.size()) return kUnnumbered;
        return value;
    }

    // Clients whose server shut down while they were idle leave the pool for
    // good (under the lock; kept by keep_lost() once it is released).
    void drop_lost() {
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (!it->link->gone()) {
                ++it;
                continue;
            }
            lost_.push_back(std::move(it->link));
            it = idle_.erase(it);
        }
    }
    void keep_lost() {
        std::vector<std::shared_ptr<ServerLink>> lost;
        {
            const std::lock_guard lock(mutex_);
            lost.swap(lost_);
        }
        for (auto& link : lost)
            keep_unclosed(std::move(link));
    }

    std::mutex mutex_;  // the two lists; a leaf, held to take, park or drop an entry
    std::deque<OpenClient> idle_;
    std::vector<std::shared_ptr<ServerLink>> lost_;
};

// The server a client opened now reaches, named as libjack names it.
std::string current_server() {
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    return named != nullptr && named[0] != '\0' ? named : "default";
}

// Whether the client may wait for another use: inactive (it may have been
// left active by a use that failed halfway) and without ports.
bool idle(jack_client_t* handle) {
    if (jack_deactivate(handle) != 0) return false;
    const char** ports = jack_get_ports(handle, nullptr, nullptr, 0);
    if (ports == nullptr) return true;
    bool owns_one = false;
    for (const char** port = ports; *port != nullptr && !owns_one; ++port) {
        // Its own ports change only here, on the lifecycle thread: one that
        // is not found is another client's, gone meanwhile.
        const jack_port_t* found = jack_port_by_name(handle, *port);
        owns_one = found != nullptr && jack_port_is_mine(handle, found) != 0;
    }
    jack_free(static_cast<void*>(ports));
    // Its cycle served the port that is gone; the next use sets its own.
    return !owns_one && jack_set_process_callback(handle, nullptr, nullptr) == 0;
}

// Whether the server of an idle client still answers it: one that died a
// moment ago may not have delivered its shutdown notice yet. A client that
// does not answer is not closed (as for one whose notice came).
bool answers(const OpenClient& client) {
    if (client.link->gone()) return false;
    char* uuid = jack_get_uuid_for_client_name(client.handle, jack_get_client_name(client.handle));
    if (uuid == nullptr) return false;
    jack_free(uuid);
    return true;
}

}  // namespace

Opened take_or_open(const std::string& name) {
    const std::string server = current_server();
    while (auto idle_client = IdleClients::instance().take(name, server)) {
        if (answers(*idle_client)) return Opened{std::move(idle_client), {}};
        keep_unclosed(std::move(idle_client->link));
    }
    auto link = std::make_shared<ServerLink>();
    Opened opened;
    jack_client_t* handle = jack_client_open(name.c_str(), JackNoStartServer, &opened.status);
    if (handle == nullptr) return opened;
    jack_on_info_shutdown(handle, ServerLink::on_shutdown, link.get());
    const char* shown_as = jack_get_client_name(handle);
    opened.client = OpenClient{handle, name, shown_as != nullptr ? shown_as : name, server, std::move(link)};
    return opened;
}

void release(OpenClient client, bool reusable) {
    if (!client.link->gone() && reusable && idle(client.handle)) {
        auto pushed_out = IdleClients::instance().park(std::move(client));
        if (!pushed_out) return;
        client = std::move(*pushed_out);
    }
    if (client.link->gone()) {
        keep_unclosed(std::move(client.link));
        return;
    }
    jack_client_close(client.handle);
}

}  // namespace bv_gateway_runtime::midi::port_layer::jack_clients
