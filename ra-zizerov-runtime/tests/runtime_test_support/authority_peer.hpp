#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common_test_support/child_process.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace test_support {

// The scripted test authority (tests/peers/authority_peer.py) in a child
// process on a free port of 127.0.0.1. Every event it reports (handshake,
// open, frame, closed, each with its monotonic time "t" in seconds and its
// connection number "conn") is kept in order.
class AuthorityPeer {
public:
    explicit AuthorityPeer(const nlohmann::json& script, bool tls = false);

    // "ws://127.0.0.1:<port>/" or "wss://localhost:<port>/".
    [[nodiscard]] std::string url() const;

    [[nodiscard]] std::vector<nlohmann::json> events() const;
    // Events of one kind ("frame", "handshake", ...).
    [[nodiscard]] std::vector<nlohmann::json> events(const std::string& kind) const;
    // The received text messages of a connection, parsed, in order.
    [[nodiscard]] std::vector<nlohmann::json> messages(int conn) const;

    // Waits until `ready` holds for the events; false on timeout.
    bool wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                    std::chrono::milliseconds timeout) const;
    // Waits until `count` events of a kind arrived.
    bool wait_for(const std::string& kind, std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void take_line(const std::string& line);

    bool tls_;
    TempDir script_dir_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    // Last: ended first, while what its reader uses still exists.
    PeerProcess process_;
};

}  // namespace test_support
