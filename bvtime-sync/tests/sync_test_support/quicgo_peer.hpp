#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common_test_support/child_process.hpp"
#include "sync_test_support/test_certificates.hpp"

namespace test_support {

// The WebTransport time-sync service we did not write: quic-go's HTTP/3
// server from Debian (tests/peers/quicgo_wt_peer, whose header describes the
// knobs), with the test certificate that names no host. The test build
// passes the program's path (RZ_QUICGO_PEER) where it could build it.
class QuicGoPeer {
public:
    struct Knobs {
        std::int64_t offset_ns = 37'200'000;
        int handshake_delay_ms = 0;
        int close_after = 0;
        int close_connection_after_ms = -1;
    };

    QuicGoPeer(const std::string& program, Knobs knobs)
        : process_(arguments(program, knobs), [this](const std::string& line) { take_line(line); }) {}

    [[nodiscard]] std::uint16_t port() const { return process_.port(); }
    // "https://<host>:<port>/ping"; the server answers on 127.0.0.1.
    [[nodiscard]] std::string url(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port()) + "/ping";
    }

    // Pings the peer has received, as far as it has said so yet.
    [[nodiscard]] unsigned long pings() const {
        std::lock_guard lock(mutex_);
        return pings_;
    }
    bool wait_for_pings(unsigned long count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pings_ >= count; });
    }

    // How the first session that ended otherwise than by the peer ended
    // ("by client, application error 0x100", "idle timeout", ...), once it
    // has said so within `limit`.
    std::optional<std::string> wait_for_close(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !closes_.empty(); })) return std::nullopt;
        return closes_.front();
    }

private:
    static std::vector<std::string> arguments(const std::string& program, Knobs knobs) {
        const auto& certs = test_certificates();
        return {program,
                "-cert",
                certs.self_cert.string(),
                "-key",
                certs.self_key.string(),
                "-offset-ns",
                std::to_string(knobs.offset_ns),
                "-handshake-delay-ms",
                std::to_string(knobs.handshake_delay_ms),
                "-close-after",
                std::to_string(knobs.close_after),
                "-close-connection-after-ms",
                std::to_string(knobs.close_connection_after_ms)};
    }

    void take_line(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (line.rfind("PINGS ", 0) == 0) pings_ = std::stoul(line.substr(6));
        if (line.rfind("CLOSED ", 0) == 0) closes_.push_back(line.substr(7));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    unsigned long pings_ = 0;
    std::vector<std::string> closes_;
    // Last: its reader thread calls take_line until it is gone.
    PeerProcess process_;
};

}  // namespace test_support
