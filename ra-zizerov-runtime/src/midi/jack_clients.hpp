#pragma once

// The process's libjack clients (the MIDI port layer's, and any other opened
// through here): opened when none is idle, and kept open between uses.
// Opening and closing clients again and again corrupts libjack's
// process-wide state while other clients of the process run their cycles, so
// a client whose port (or other use) ended is deactivated, loses its port and
// waits, idle, for the next one that asks for its name on its server. Every
// function here runs on the JACK lifecycle thread, except ServerLink's.
//
// libjack keeps per-process state for the server its clients reach: the
// server's engine and graph mapped once, and a table of the server's clients'
// wake-up files, indexed by the number the server gives each client. Two
// things follow.
// - A client whose server shut down is closed here as soon as no call on it
//   is under way, before anything else is opened: once the process has no
//   client left, libjack frees that state, and the next client starts
//   afresh on the returned server. (Left open, libjack closes and frees such
//   clients itself at the next open, behind the back of whoever holds them.)
// - A client opened while the process has no other on its server may leave
//   an entry of that table on the file of a client that left the server as
//   it opened (libjack ignores the client's leaving until the opening client
//   is set up); the client the server gives that number next then waits on a
//   file nobody signals, and the server waits on it every cycle. Such an open
//   is undone and made again.
#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace bv_gateway_runtime::midi::port_layer::jack_clients {

// How many idle clients are kept open at most; beyond them the one JACK
// numbered highest is closed.
inline constexpr std::size_t kIdleKept = 4;

// JACK's shutdown notice for one client: written once on JACK's thread (where
// only async-signal-safe work is allowed), read by the client and its ports.
// A thread other than the lifecycle thread calls libjack for the client only
// under a use of it: a client whose server shut down is closed once no use is
// held, and no use is given once the notice came.
class ServerLink {
public:
    static void on_shutdown(jack_status_t, const char* reason, void* arg) noexcept {
        auto& self = *static_cast<ServerLink*>(arg);
        if (self.gone_.load(std::memory_order_relaxed)) return;
        std::size_t i = 0;
        for (; reason != nullptr && reason[i] != '\0' && i + 1 < self.reason_.size(); ++i)
            self.reason_[i] = reason[i];
        self.reason_[i] = '\0';
        self.gone_.store(true, std::memory_order_seq_cst);
    }

    // While it lives, the client stays open; false (no use) once its server has gone.
    class Use {
    public:
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() {
            if (link_ != nullptr) link_->uses_.fetch_sub(1, std::memory_order_seq_cst);
        }
        explicit operator bool() const noexcept { return link_ != nullptr; }

    private:
        friend class ServerLink;
        explicit Use(const ServerLink* link) noexcept : link_(link) {}
        const ServerLink* link_;
    };
    // The use count is raised before the notice is looked at, and the closer
    // looks at the count after the notice: a use either is counted or sees
    // the notice.
    [[nodiscard]] Use use() const noexcept {
        uses_.fetch_add(1, std::memory_order_seq_cst);
        if (!gone_.load(std::memory_order_seq_cst)) return Use(this);
        uses_.fetch_sub(1, std::memory_order_seq_cst);
        return Use(nullptr);
    }
    [[nodiscard]] bool in_use() const noexcept { return uses_.load(std::memory_order_seq_cst) != 0; }

    [[nodiscard]] bool gone() const noexcept { return gone_.load(std::memory_order_seq_cst); }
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
    mutable std::atomic<int> uses_{0};
};

// One open client: `name` is the name it was opened under, `shown_as` the
// name JACK gave it ("name-NN" when the name was taken), `server` the server
// it reached, and `link` has been given JACK's shutdown notices for as long
// as the client is open. Once `link` is gone the handle may have been closed:
// on the lifecycle thread it is not used then, elsewhere only under a use.
struct OpenClient {
    jack_client_t* handle = nullptr;
    std::string name;
    std::string shown_as;
    std::string server;
    std::shared_ptr<ServerLink> link;
};

// An idle client opened under `name` on the server this process's clients
// reach now, or else a new one; none with JACK's status when no client
// could be opened, and with `refused` when none was tried because a client
// of a server that shut down is still in use.
struct Opened {
    std::optional<OpenClient> client;
    jack_status_t status{};
    std::optional<std::string> refused;
};
Opened take_or_open(const std::string& name);

// Ends a use of `client`. One that is inactive and has no port is kept idle
// for the next use (`reusable` false closes it all the same, as for a client
// that was given callbacks); one whose server shut down is closed (if that
// has not happened already) and never used again.
void release(OpenClient client, bool reusable);

// Closes every client whose server shut down and on which no use is held,
// idle or not; true when none is left open. Runs before every call on the
// lifecycle thread, so that nothing is opened beside them.
bool close_lost();

}  // namespace bv_gateway_runtime::midi::port_layer::jack_clients
