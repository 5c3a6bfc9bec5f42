#include "jack_clients.hpp"

#include "jack_metadata.hpp"
#include "jack_wakeup_files.hpp"
#include "platform_layers.hpp"

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common/log.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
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
// How long the shutdown notice of a server that stopped answering is waited
// for before an open.
constexpr auto kNoticeWait = std::chrono::milliseconds(500);
// How often a client is opened in all while libjack leaves its own entry on
// a removed file (see the header).
constexpr int kOpenTries = 3;
// Until when, from the start of an open, clients are opened to clear what a
// process's first open left on removed wake-up files, and for how long at
// most once they are: closing them takes about as long again (the server
// waits a cycle for each open and each close), all within the time a caller
// waits for an open. An entry whose number another program's client took
// cannot be reached, and costs the whole of it.
constexpr auto kSweepOpensUntil = jack_lifecycle::kOpenWait / 2;
constexpr auto kSweepOpensFor = jack_lifecycle::kOpenWait / 4;
// How many of them are opened beyond the entries to clear (the server hands
// out the lowest free number, and a few lower ones may be free), and at most:
// each costs the server two cycles.
constexpr std::size_t kSweepersBeyond = 16;
constexpr std::size_t kSweepersMost = 64;
// The pause before closing each of them. libjack cancels a client's notice
// thread at once as the client closes, and one cancelled while it holds the
// process-wide lock of the wake-up table leaves that lock held for good;
// each close sends the clients still open a notice, which the next one to
// close must have handled before it is cancelled.
constexpr auto kSweeperClosePause = std::chrono::milliseconds(10);
// How long a removed wake-up file still mapped after a process's first open
// is given to be unmapped: the notice of its client's leaving may be on its
// way.
constexpr auto kLeavingNoticeWait = std::chrono::milliseconds(250);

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
    // The fate of the open clients whose server has not shut down (they all
    // reach the one server), or a new one when there is none.
    std::shared_ptr<ServerFate> fate_for_new_client() {
        const std::lock_guard lock(mutex_);
        for (const auto& entry : open_)
            if (!entry.link->gone()) return entry.link->fate();
        return std::make_shared<ServerFate>();
    }
    [[nodiscard]] bool none() {
        const std::lock_guard lock(mutex_);
        return open_.empty();
    }
    // An open client whose server has not shut down, if any.
    std::optional<std::pair<jack_client_t*, std::shared_ptr<ServerLink>>> one_up() {
        const std::lock_guard lock(mutex_);
        for (const auto& entry : open_)
            if (!entry.link->gone()) return std::make_pair(entry.handle, entry.link);
        return std::nullopt;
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

// Whether the server of a client still answers it: one that died a moment
// ago may not have delivered its shutdown notice yet.
bool answers(jack_client_t* handle, const ServerLink& link) {
    if (link.gone()) return false;
    char* uuid = jack_get_uuid_for_client_name(handle, jack_get_client_name(handle));
    if (uuid == nullptr) return false;
    jack_free(uuid);
    return true;
}

// Why no client may be opened now, or none. libjack frees every client of
// the process at an open once one of them heard its server shut down (see
// the header): so every client of ours whose server shut down is closed
// first, and the server of those still open must answer. One that does not
// has shut down (libjack may know before its notice reaches us), and the
// notice is waited for.
std::optional<std::string> unclear_to_open() {
    constexpr const char* kInUse = "a JACK client of the server that shut down is still in use";
    if (!close_lost()) return kInUse;
    const auto up = OpenClients::instance().one_up();
    if (!up || answers(up->first, *up->second)) return std::nullopt;
    const auto give_up = std::chrono::steady_clock::now() + kNoticeWait;
    while (!up->second->gone() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!up->second->gone()) return "the JACK server does not answer its clients";
    return close_lost() ? std::nullopt : std::optional<std::string>(kInUse);
}

using jack_wakeup_files::Mapping;

using jack_wakeup_files::holds;

// What an open left on removed wake-up files (see the header).
enum class LeftOnRemoved : std::uint8_t {
    Nothing,
    // The client's own entry: nothing wakes it, and the server waits on it
    // every cycle once it is active.
    TheClient,
    // Entries of other numbers: this process does not wake the clients the
    // server gives those numbers next.
    Others,
};

bool own_entry_live(const std::string& server, const std::string& shown_as, const std::vector<Mapping>& mappings) {
    const auto own = jack_wakeup_files::file_of(server, shown_as);
    return std::any_of(mappings.begin(), mappings.end(), [&own](const Mapping& m) { return !m.removed && m.file == own; });
}

// The removed wake-up files of `server` this process still maps once the
// notices of their clients' leaving had a moment to come. The server handles
// one request at a time and removes a leaving client's file within the
// request of its leaving, after telling the other clients: so once it has
// answered a request of the client just opened (`handle`), every leaving
// whose notice this process may have missed while that client was set up is
// complete, its file removed (a busy machine may do that well after the
// open returned). Nothing is looked at when the server does not answer: one
// that has gone takes the whole table with it at the next open, and the
// files of a stopped one's clients are not removed yet.
std::vector<Mapping> removed_still_mapped(const std::string& server, jack_client_t* handle,
                                          const ServerLink& link) {
    if (!answers(handle, link)) return {};
    std::vector<Mapping> removed;
    for (auto& mapping : jack_wakeup_files::mapped(server))
        if (mapping.removed) removed.push_back(std::move(mapping));
    const auto give_up = std::chrono::steady_clock::now() + kLeavingNoticeWait;
    while (!removed.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = jack_wakeup_files::mapped(server);
        std::erase_if(removed, [&now](const Mapping& mapping) { return !holds(now, mapping); });
    }
    return removed;
}

struct LeftBehind {
    LeftOnRemoved what = LeftOnRemoved::Nothing;
    std::vector<Mapping> others;  // for Others: those mappings
};

// `before`: the server's wake-up files this process mapped before the open
// of `handle` (its notices told to `link`), the client JACK named `shown_as`.
LeftBehind left_on_removed(const std::string& server, jack_client_t* handle, const ServerLink& link,
                           const std::string& shown_as, const std::vector<Mapping>& before) {
    const auto after = jack_wakeup_files::mapped(server);
    if (after.empty()) return {};  // this libjack wakes its clients otherwise
    if (!own_entry_live(server, shown_as, after)) return {LeftOnRemoved::TheClient, {}};
    // Another client of the process drops the entries of clients that leave
    // while this one opens. Only the first keeps them: libjack frees its
    // table when the process's last client closes (or at the next open after
    // the server shut down), so none of what was mapped before stays.
    const bool first =
        std::none_of(before.begin(), before.end(), [&after](const Mapping& m) { return holds(after, m); });
    if (!first) return {};
    auto others = removed_still_mapped(server, handle, link);
    if (others.empty()) return {};
    return {LeftOnRemoved::Others, std::move(others)};
}

// Clears the entries a process's first open left on removed files (`left`),
// now that the client (`first`) is set up: it hears every later leaving
// itself. libjack drops an entry when the process's
// client of that number closes, and the server hands out the lowest free
// number: so clients are opened, and kept open, until as many of them met a
// removed file as were left (lower free numbers come first), then closed.
// An entry whose number the server gave another program's client meanwhile
// cannot be reached; that client's leaving clears it. Returns what stays
// mapped of `left`. Nothing is opened once the server has gone: libjack
// would free every client of the process at that open. The clients opened
// here share the first one's fate, so that whichever hears of the shutdown
// first tells it.
std::vector<Mapping> sweep(const std::string& name, const std::string& server, std::vector<Mapping> left,
                           jack_client_t* first, ServerLink& first_link,
                           std::chrono::steady_clock::time_point open_until) {
    std::vector<jack_client_t*> sweepers;
    std::size_t on_removed = 0;
    open_until = std::min(open_until, std::chrono::steady_clock::now() + kSweepOpensFor);
    const std::size_t most = std::min(kSweepersMost, left.size() + kSweepersBeyond);
    while (on_removed < left.size() && sweepers.size() < most && std::chrono::steady_clock::now() < open_until &&
           answers(first, first_link)) {
        jack_status_t status{};
        jack_client_t* handle = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (handle == nullptr) break;
        jack_on_info_shutdown(handle, ServerLink::on_shutdown, &first_link);
        sweepers.push_back(handle);
        if (!own_entry_live(server, jack_get_client_name(handle), jack_wakeup_files::mapped(server))) ++on_removed;
    }
    for (jack_client_t* handle : sweepers) {
        std::this_thread::sleep_for(kSweeperClosePause);
        jack_client_close(handle);
    }
    const auto now = jack_wakeup_files::mapped(server);
    std::erase_if(left, [&now](const Mapping& mapping) { return !holds(now, mapping); });
    return left;
}

void close_now(const OpenClient& client) {
    jack_client_close(client.handle);
    OpenClients::instance().remove(client.link.get());
}

}  // namespace

void clear_half_made_metadata() {
    if (OpenClients::instance().none() && jack_metadata::clear_half_made())
        common::log::debug(kNativeTarget,
                           "JACK: removed libjack's metadata database, left half made and used by no process");
}

Opened take_or_open(const std::string& name) {
    const std::string server = current_server();
    // One that does not answer is not closed (its server may only be
    // stopped, and a close would wait on it); its notice, once it comes, has
    // it closed.
    while (auto idle_client = IdleClients::instance().take(name, server)) {
        if (answers(idle_client->handle, *idle_client->link)) return Opened{std::move(idle_client), {}, std::nullopt};
    }
    Opened opened;
    const auto began = std::chrono::steady_clock::now();
    for (int attempt = 1;; ++attempt) {
        if (auto why = unclear_to_open())
            return Opened{std::nullopt, static_cast<jack_status_t>(JackFailure), std::move(why)};
        clear_half_made_metadata();
        const auto before = jack_wakeup_files::mapped(server);
        jack_client_t* handle = jack_client_open(name.c_str(), JackNoStartServer, &opened.status);
        if (handle == nullptr) return opened;
        auto link = std::make_shared<ServerLink>(OpenClients::instance().fate_for_new_client());
        jack_on_info_shutdown(handle, ServerLink::on_shutdown, link.get());
        const char* shown = jack_get_client_name(handle);
        const std::string shown_as = shown != nullptr ? shown : name;
        // Closed, the client takes its entry with it (and, as the process's
        // only client, the whole table): it is opened again afresh.
        auto left = left_on_removed(server, handle, *link, shown_as, before);
        if (left.what == LeftOnRemoved::TheClient) {
            jack_client_close(handle);
            if (attempt < kOpenTries) continue;
            return Opened{std::nullopt, static_cast<jack_status_t>(JackFailure),
                          "libjack kept the JACK client on the wake-up file of a client that left the server"};
        }
        if (left.what == LeftOnRemoved::Others) {
            const std::size_t count = left.others.size();
            const auto kept = sweep(name, server, std::move(left.others), handle, *link, began + kSweepOpensUntil);
            common::log::debug(kNativeTarget,
                               "JACK: the process's first open kept {} wake-up file(s) of clients that left the "
                               "server; {} stay mapped after clearing",
                               count, kept.size());
            if (!kept.empty())
                common::log::warn(kNativeTarget,
                                  "JACK: {} wake-up file(s) of clients that left the server stay mapped in this "
                                  "process; a client given one of their numbers may not be woken by ours",
                                  kept.size());
        }
        OpenClients::instance().add(handle, link);
        opened.client = OpenClient{handle, name, shown_as, server, std::move(link)};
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
