#include "jack_clients.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace bv_gateway_runtime::midi::port_layer::jack_clients {
namespace {

// How long a client whose server shut down is waited for while a call on it
// is under way (calls under a use only read libjack's shared memory).
constexpr auto kUseWait = std::chrono::milliseconds(100);
// How often a first client that left a stale entry is opened in all.
constexpr int kFirstOpenTries = 3;

// Every client open now, with the link of its notices. Never destroyed: the
// lifecycle thread may still use it while the process exits.
class OpenClients {
public:
    static OpenClients& instance() {
        static auto* open = new OpenClients();
        return *open;
    }

    void add(jack_client_t* handle, std::shared_ptr<ServerLink> link) {
        const std::lock_guard lock(mutex_);
        open_.push_back(Entry{handle, std::move(link)});
    }
    // Whether `link`'s client is still open (not closed by close_lost()).
    [[nodiscard]] bool holds(const ServerLink* link) {
        const std::lock_guard lock(mutex_);
        return std::any_of(open_.begin(), open_.end(), [link](const Entry& e) { return e.link.get() == link; });
    }
    void remove(const ServerLink* link) {
        const std::lock_guard lock(mutex_);
        std::erase_if(open_, [link](const Entry& e) { return e.link.get() == link; });
    }
    // Whether a client is open whose server has not shut down.
    [[nodiscard]] bool any_live() {
        const std::lock_guard lock(mutex_);
        return std::any_of(open_.begin(), open_.end(), [](const Entry& e) { return !e.link->gone(); });
    }

    bool close_lost() {
        std::vector<Entry> lost;
        {
            const std::lock_guard lock(mutex_);
            for (const auto& entry : open_)
                if (entry.link->gone()) lost.push_back(entry);
        }
        bool all_closed = true;
        for (const auto& entry : lost) {
            const auto give_up = std::chrono::steady_clock::now() + kUseWait;
            while (entry.link->in_use() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (entry.link->in_use()) {
                all_closed = false;
                continue;
            }
            jack_client_close(entry.handle);
            remove(entry.link.get());
        }
        return all_closed;
    }

private:
    struct Entry {
        jack_client_t* handle;
        std::shared_ptr<ServerLink> link;  // given to JACK's shutdown notice until the client is closed
    };
    std::mutex mutex_;  // the list; a leaf, held to copy, add or remove an entry
    std::vector<Entry> open_;
};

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
        const std::lock_guard lock(mutex_);
        drop_lost();
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->name != name || it->server != server) continue;
            if (best == idle_.end() || number(*it) < number(*best)) best = it;
        }
        if (best == idle_.end()) return std::nullopt;
        OpenClient taken = std::move(*best);
        idle_.erase(best);
        return taken;
    }

    // Parks `client`; beyond the bound the one JACK numbered highest (of
    // those, the longest idle) comes back, to be closed.
    std::optional<OpenClient> park(OpenClient client) {
        const std::lock_guard lock(mutex_);
        drop_lost();
        idle_.push_back(std::move(client));
        if (idle_.size() <= kIdleKept) return std::nullopt;
        auto highest = idle_.begin();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (number(*it) > number(*highest)) highest = it;
        }
        OpenClient pushed_out = std::move(*highest);
        idle_.erase(highest);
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

    // Clients whose server shut down leave the pool for good (close_lost()
    // closes them).
    void drop_lost() {
        std::erase_if(idle_, [](const OpenClient& client) { return client.link->gone(); });
    }

    std::mutex mutex_;  // the list; a leaf, held to take, park or drop an entry
    std::deque<OpenClient> idle_;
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
// does not answer is not closed (its server may only be stopped, and a close
// would wait on it); its notice, once it comes, has it closed.
bool answers(const OpenClient& client) {
    if (client.link->gone()) return false;
    char* uuid = jack_get_uuid_for_client_name(client.handle, jack_get_client_name(client.handle));
    if (uuid == nullptr) return false;
    jack_free(uuid);
    return true;
}

// The mappings of wake-up files of libjack's table that the server already
// removed (clients that left). libjack maps each file in /dev/shm.
std::vector<std::string> removed_wakeup_files() {
    std::vector<std::string> removed;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/jack_sem.") != std::string::npos && line.ends_with(" (deleted)"))
            removed.push_back(std::move(line));
    }
    return removed;
}

// Whether the table now holds such a file that it did not hold before an
// open (those of clients of a server that went away, still held by another
// library's client, are no concern of that open).
bool kept_a_removed_wakeup_file(const std::vector<std::string>& before) {
    const auto after = removed_wakeup_files();
    return std::any_of(after.begin(), after.end(), [&before](const std::string& mapping) {
        return std::find(before.begin(), before.end(), mapping) == before.end();
    });
}

void close_now(const OpenClient& client) {
    jack_client_close(client.handle);
    OpenClients::instance().remove(client.link.get());
}

}  // namespace

Opened take_or_open(const std::string& name) {
    if (!close_lost()) {
        return Opened{std::nullopt, static_cast<jack_status_t>(JackFailure),
                      "a JACK client of the server that shut down is still in use"};
    }
    const std::string server = current_server();
    // One that does not answer stays open (see answers()).
    while (auto idle_client = IdleClients::instance().take(name, server)) {
        if (answers(*idle_client)) return Opened{std::move(idle_client), {}, std::nullopt};
    }
    // The first client of the process on the server is the one whose set-up
    // may leave a stale entry (see the header): a later one has the others
    // to drop the entry of a client that leaves meanwhile. As the process's
    // only client, it takes libjack's state with it when it closes.
    const bool first = !OpenClients::instance().any_live();
    Opened opened;
    for (int attempt = 1;; ++attempt) {
        const auto removed_before = first ? removed_wakeup_files() : std::vector<std::string>();
        jack_client_t* handle = jack_client_open(name.c_str(), JackNoStartServer, &opened.status);
        if (handle == nullptr) return opened;
        if (first && attempt < kFirstOpenTries && kept_a_removed_wakeup_file(removed_before)) {
            jack_client_close(handle);
            continue;
        }
        auto link = std::make_shared<ServerLink>();
        jack_on_info_shutdown(handle, ServerLink::on_shutdown, link.get());
        OpenClients::instance().add(handle, link);
        const char* shown_as = jack_get_client_name(handle);
        opened.client = OpenClient{handle, name, shown_as != nullptr ? shown_as : name, server, std::move(link)};
        return opened;
    }
}

void release(OpenClient client, bool reusable) {
    if (!OpenClients::instance().holds(client.link.get())) return;  // closed with its server
    if (!client.link->gone() && reusable && idle(client.handle)) {
        auto pushed_out = IdleClients::instance().park(std::move(client));
        if (!pushed_out) return;
        client = std::move(*pushed_out);
    }
    if (client.link->gone()) {
        close_lost();
        return;
    }
    close_now(client);
}

bool close_lost() {
    return OpenClients::instance().close_lost();
}

}  // namespace bv_gateway_runtime::midi::port_layer::jack_clients
