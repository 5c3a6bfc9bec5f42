#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common_test_support/child_process.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace test_support {

// The test CA and certificates made by the peer script, once per process:
// ca.pem vouches for good.pem (localhost, 127.0.0.1) and wrong-host.pem
// (wrong-host.example); other-ca.pem is self-signed and not vouched for.
const std::filesystem::path& test_certs_dir();

// The scripted HTTP peer (tests/peers/http_peer.py) in a child process,
// listening on a free port of 127.0.0.1. Its routes answer as the script
// says; every request it receives is recorded.
class HttpPeer {
public:
    enum class Tls { None, Good, WrongHost, Untrusted };

    explicit HttpPeer(const nlohmann::json& script, Tls tls = Tls::None);

    [[nodiscard]] std::uint16_t port() const { return process_.port(); }
    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    [[nodiscard]] std::string origin() const;

    // Requests received so far, each {"method", "path", "headers", "body"}.
    [[nodiscard]] std::vector<nlohmann::json> requests() const;
    // Waits until at least `count` requests arrived; false on timeout.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    static std::vector<std::string> arguments(const std::filesystem::path& script_path, Tls tls);
    void take_line(const std::string& line);

    Tls tls_;
    TempDir script_dir_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> requests_;
    // Last: ended first, while what its reader uses still exists.
    PeerProcess process_;
};

}  // namespace test_support
