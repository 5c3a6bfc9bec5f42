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
//   entries of that table on the files of clients that left the server as
//   it opened (libjack ignores a client's leaving until the opening client is
//   set up, which takes long while it locks the server's graph in memory).
//   The client the server gives such a number next is, in this process,
//   waited on through a file nobody signals: a client of ours then never
//   runs and the server waits on it every cycle; another program's client
//   downstream of ours is never woken. So after every open the client's own
//   entry must be on its own file, or the client is closed (which takes its
//   entry with it) and opened again. And after a process's first open no
//   removed file should stay mapped (looked at once the server answered a
//   request, so that every leaving it was handling is complete): libjack
//   drops an entry when the process's client of that number closes, so
//   clients are opened on the numbers the leavers freed, and closed (see
//   sweep() in the source). An
//   entry whose number another program's client took meanwhile cannot be
//   reached that way: the client is kept, and a warning says so.
#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "jack_cancellation.hpp"

namespace bv_gateway_runtime::midi::port_layer::jack_clients {

// How many idle clients are kept open at most; beyond them the one JACK
// numbered highest is closed.
inline constexpr std::size_t kIdleKept = 4;

// JACK's shutdown notice for the process's clients of one server: libjack
// keeps the server's state for the whole process, and frees every client at
// the next open once one of them heard its server shut down, so they share
// their fate. Written once on one of JACK's threads (where only
// async-signal-safe work is allowed), read by the clients and their ports.
// Nothing JACK calls here is noexcept: libjack cancels a client's threads
// asynchronously as it closes the client, and the unwinding of such a
// cancellation must pass through whatever the thread is running.
class ServerFate {
public:
    void shut_down(const char* reason) {
        int up = kUp;
        if (!state_.compare_exchange_strong(up, kWriting, std::memory_order_seq_cst)) return;
        std::size_t i = 0;
        for (; reason != nullptr && reason[i] != '\0' && i + 1 < reason_.size(); ++i)
            reason_[i] = reason[i];
        reason_[i] = '\0';
        state_.store(kShutDown, std::memory_order_seq_cst);
    }
    [[nodiscard]] bool gone() const noexcept { return state_.load(std::memory_order_seq_cst) != kUp; }
    // "JACK server shut down" with JACK's reason, or none while the server is there.
    [[nodiscard]] std::optional<std::string> lost() const {
        const int state = state_.load(std::memory_order_seq_cst);
        if (state == kUp) return std::nullopt;
        std::string text = "JACK server shut down";
        if (state == kShutDown && reason_[0] != '\0') text.append(": ").append(reason_.data());
        return text;
    }

private:
    static constexpr int kUp = 0;
    static constexpr int kWriting = 1;  // the notice came; its reason is being kept
    static constexpr int kShutDown = 2;
    std::array<char, 256> reason_{};
    std::atomic<int> state_{kUp};
};

// One client's link to its server's fate, given JACK's shutdown notices for
// the client. A thread other than the lifecycle thread calls libjack for the
// client only under a use of it: a client whose server shut down is closed
// once no use is held, and no use is given once the notice came.
class ServerLink {
public:
    explicit ServerLink(std::shared_ptr<ServerFate> fate) : fate_(std::move(fate)) {}

    static void on_shutdown(jack_status_t, const char* reason, void* arg) {
        jack_cancellation::held_off([arg, reason] { static_cast<ServerLink*>(arg)->fate_->shut_down(reason); });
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
        if (!fate_->gone()) return Use(this);
        uses_.fetch_sub(1, std::memory_order_seq_cst);
        return Use(nullptr);
    }
    [[nodiscard]] bool in_use() const noexcept { return uses_.load(std::memory_order_seq_cst) != 0; }

    [[nodiscard]] bool gone() const noexcept { return fate_->gone(); }
    [[nodiscard]] std::optional<std::string> lost() const { return fate_->lost(); }
    [[nodiscard]] const std::shared_ptr<ServerFate>& fate() const { return fate_; }

private:
    std::shared_ptr<ServerFate> fate_;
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
// could be opened, and with `refused`, the reason, when none was tried (a
// client of a server that shut down is still in use) or none could be kept
// (libjack left each one opened on a removed wake-up file).
struct Opened {
    std::optional<OpenClient> client;
    jack_status_t status{};
    std::optional<std::string> refused;
};
Opened take_or_open(const std::string& name);

// Before libjack is started afresh in the process (no client of ours open),
// removes its metadata database if a killed JACK program left it half made
// (see jack_metadata.hpp): take_or_open() does, and so must anything else
// that opens a JACK client, on the lifecycle thread.
void clear_half_made_metadata();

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
