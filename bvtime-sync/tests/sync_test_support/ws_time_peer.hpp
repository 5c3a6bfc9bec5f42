/*
 * Starts a Python WebSocket time service as a child process and builds the URL that reaches it.
 * The knobs travel as one JSON argument, and the TLS mode picks the certificate and key added to
 * the command line.
 */
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common_test_support/child_process.hpp"
#include "sync_test_support/test_certificates.hpp"

namespace test_support {

// The independent WebSocket time-sync service (tests/peers/ws_time_peer.py on
// python3-websockets) with the knobs its script describes.
class WsTimePeer {
public:
    // All modes but None serve TLS and differ just in the certificate pair the peer presents.
    enum class Tls { None, Good, WrongHost, Untrusted };

    explicit WsTimePeer(const nlohmann::json& knobs = nlohmann::json::object(), Tls tls = Tls::None)
        : tls_(tls), process_(arguments(knobs, tls)) {}

    // "ws://127.0.0.1:<port>/time", or "wss://localhost:<port>/time".
    [[nodiscard]] std::string url() const {
        // TLS URLs use localhost in each mode, so a client that checks names compares the
        // certificate with that name.
        const std::string authority = tls_ == Tls::None ? "ws://127.0.0.1:" : "wss://localhost:";
        return authority + std::to_string(process_.port()) + "/time";
    }

private:
    static std::vector<std::string> arguments(const nlohmann::json& knobs, Tls tls) {
        std::vector<std::string> args = {RZ_PYTHON, std::string(RZ_TEST_DIR) + "/peers/ws_time_peer.py",
                                         knobs.dump()};
        if (tls != Tls::None) {
            const auto& certs = test_certificates();
            // The ties hold references to the paths in certs, so the branches share one type and
            // nothing is copied.
            const auto& [cert, key] = tls == Tls::Good ? std::tie(certs.leaf_cert, certs.leaf_key)
                                      : tls == Tls::WrongHost
                                          ? std::tie(certs.wrong_host_cert, certs.wrong_host_key)
                                          : std::tie(certs.self_cert, certs.self_key);
            args.insert(args.end(), {"--cert", cert.string(), "--key", key.string()});
        }
        return args;
    }

    Tls tls_;
    PeerProcess process_;
};

}  // namespace test_support
