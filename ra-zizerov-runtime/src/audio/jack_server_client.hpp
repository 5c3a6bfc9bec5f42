#pragma once

// The audio host's own client on the JACK server, through which it reads the
// server's audio devices. A thread of its own ("jack-audio") keeps it: once
// the server has gone it gives the client up at once (the MIDI layer's client
// list closes it before anything else is opened: libjack starts afresh only
// once every client of a dead server is closed) and reaches for a server again twice a second (every 2 s until one first
// answered), so that the devices of one that returns are listed about a
// second after it answers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common/result.hpp"
#include "jack_audio_devices.hpp"
#include "midi/jack_clients.hpp"

namespace bv_gateway_runtime::audio {

class JackServerClient {
public:
    // The server's audio devices and its sample rate at one instant.
    struct Snapshot {
        std::vector<jack_devices::Device> devices;
        std::uint32_t sample_rate = 0;
    };

    static constexpr const char* kNoServer = "no JACK server answers";
    static constexpr const char* kNotAnswering = midi::jack_lifecycle::kNotAnswering;

    // The process's one; never destroyed (its thread runs until the process ends).
    static JackServerClient& instance();

    // Whether a JACK server answered in this process, now or before. The
    // first call of the process waits for a first attempt to reach one (as
    // long as a JACK client's open).
    [[nodiscard]] bool answered_once();
    // A JACK server answered through another way (PortAudio's JACK layer).
    void note_answered() { answered_once_.store(true, std::memory_order_release); }

    // The server's devices now, or why there are none: no server answers, or
    // the JACK lifecycle thread is held up by a call the server does not answer.
    [[nodiscard]] common::Result<Snapshot> read();

private:
    JackServerClient() = default;

    // The client and what its holders share with the lifecycle thread.
    struct Held {
        midi::port_layer::jack_clients::OpenClient open;  // the lifecycle thread's only
        std::shared_ptr<const midi::port_layer::jack_clients::ServerLink> link;
        bool released = false;  // the lifecycle thread's only
    };

    void start();
    [[noreturn]] void keep();
    // Tries once to reach a server; skipped while a JACK call is left behind.
    void reach();
    // Gives the client up when its server has gone.
    void give_up_if_gone();

    std::once_flag started_;
    std::mutex reach_mutex_;  // held by the one reaching for a server; the others only try it
    std::atomic<bool> answered_once_{false};
    std::mutex mutex_;  // guards `held_` and `lost_`; a leaf, held to copy or replace them
    std::shared_ptr<Held> held_;
    bool lost_ = false;  // a server answered and went, and none answered since
};

}  // namespace bv_gateway_runtime::audio
