#pragma once

// The MIDI port layer's libjack clients: opened when none is idle, and kept
// open between uses. Opening and closing clients again and again corrupts
// libjack's process-wide state while other clients of the process run their
// cycles, so a client whose port (or other use) ended is deactivated, loses
// its port and waits, idle, for the next one that asks for its name on its
// server. Every function here runs on the JACK lifecycle thread.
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

// One open client: `name` is the name it was opened under, `shown_as` the
// name JACK gave it ("name-NN" when the name was taken), `server` the server
// it reached, and `link` has been given JACK's shutdown notices for as long
// as the client is open.
struct OpenClient {
    jack_client_t* handle = nullptr;
    std::string name;
    std::string shown_as;
    std::string server;
    std::shared_ptr<ServerLink> link;
};

// An idle client opened under `name` on the server this process's clients
// reach now, or else a new one; none with JACK's status when no client
// could be opened.
struct Opened {
    std::optional<OpenClient> client;
    jack_status_t status{};
};
Opened take_or_open(const std::string& name);

// Ends a use of `client`. One that is inactive and has no port is kept idle
// for the next use (`reusable` false closes it all the same, as for a client
// that was given callbacks); one whose server shut down is never closed
// (libjack crashes closing it) nor used again.
void release(OpenClient client, bool reusable);

}  // namespace bv_gateway_runtime::midi::port_layer::jack_clients
