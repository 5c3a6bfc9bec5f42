/*
 * Builds the command line for a Python time-sync peer, hands it to a PeerProcess and forms the URL
 * from the port that object reports. The TLS mode decides both sides together: which certificate
 * the script gets and which scheme and host the URL carries.
 */
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/peer_process.hpp"

namespace test_support {

// The independent WebSocket time-sync service (tests/peers/ws_time_peer.py on
// python3-websockets) with the knobs its script describes.
class WsTimePeer {
public:
    enum class Tls { None, Good, WrongHost, Untrusted };

    explicit WsTimePeer(const nlohmann::json& knobs = nlohmann::json::object(), Tls tls = Tls::None)
        : tls_(tls), process_(arguments(knobs, tls)) {}

    // "ws://127.0.0.1:<port>/time", or "wss://localhost:<port>/time".
    [[nodiscard]] std::string url() const {
        // TLS peers are addressed by name, so the client's host check runs against "localhost".
        const std::string authority = tls_ == Tls::None ? "ws://127.0.0.1:" : "wss://localhost:";
        return authority + std::to_string(process_.port()) + "/time";
    }

private:
    static std::vector<std::string> arguments(const nlohmann::json& knobs, Tls tls) {
        std::vector<std::string> args = {RZ_PYTHON, std::string(RZ_TEST_DIR) + "/peers/ws_time_peer.py",
                                         knobs.dump()};
        if (tls != Tls::None) {
            // The mode picks just a file stem: WrongHost passes wrong-host.pem and wrong-host.key
            // from the certificate directory.
            const std::string leaf = tls == Tls::Good        ? "good"
                                     : tls == Tls::WrongHost ? "wrong-host"
                                                             : "other-ca";
            const auto& certs = test_certs_dir();
            args.insert(args.end(), {"--cert", (certs / (leaf + ".pem")).string(), "--key",
                                     (certs / (leaf + ".key")).string()});
        }
        return args;
    }

    // Read by url(); the constructor passes its parameter to arguments(), not this member.
    Tls tls_;
    PeerProcess process_;
};

}  // namespace test_support
