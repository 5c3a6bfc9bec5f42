#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    [[nodiscard]] std::string origin() const;

    // Requests received so far, each {"method", "path", "headers", "body"}.
    [[nodiscard]] std::vector<nlohmann::json> requests() const;
    // Waits until at least `count` requests arrived; false on timeout.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void read_output(int fd);
    void stop();

    Tls tls_;
    int pid_ = -1;
    int lifeline_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path script_path_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::uint16_t> announced_port_;
    bool ended_ = false;
    std::vector<nlohmann::json> requests_;
};

// Sets or unsets an environment variable for the life of the guard.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh directory under the system temporary directory, removed with the guard.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
