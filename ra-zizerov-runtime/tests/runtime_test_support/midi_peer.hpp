#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// The scripted MIDI peer (tests/peers/midi_peer.py) in a child process, a
// JACK client under its own name on the server JACK_DEFAULT_SERVER names.
class MidiPeer {
public:
    explicit MidiPeer(const std::string& client_name);
    ~MidiPeer();
    MidiPeer(const MidiPeer&) = delete;
    MidiPeer& operator=(const MidiPeer&) = delete;

    // Sends a command and waits for its answer (the "ready", "ports" or
    // "error" line); throws when none comes within the limit.
    nlohmann::json command(const nlohmann::json& command,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The "message" lines so far.
    [[nodiscard]] std::vector<nlohmann::json> messages() const;
    // Waits until at least `count` messages arrived; false on timeout.
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const;

    // Ends the peer at once (SIGKILL), as a device that is pulled out.
    void kill();

private:
    void read_output(int fd);

    int pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> answers_;
    std::vector<nlohmann::json> messages_;
    bool ended_ = false;
};

}  // namespace test_support
