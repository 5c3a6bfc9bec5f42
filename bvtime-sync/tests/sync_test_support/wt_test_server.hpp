#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gnutls/gnutls.h>

namespace test_support {

// How the test server answers; changeable while it runs.
struct WtServerKnobs {
    enum class Death { None, CloseCapsule, ResetStream, CloseConnection, Silence };

    std::int64_t clock_offset_ns = 0;  // added to the server's realtime clock for T2 and T3
    std::chrono::milliseconds reply_delay{0};
    unsigned drop_every = 0;  // drop the reply to every n-th ping (0: none)
    bool drop_all = false;
    bool duplicate = false;          // each reply is sent twice
    unsigned malformed_every = 0;    // every n-th reply is 27 bytes long
    std::size_t reply_size = 28;     // longer replies carry zero bytes after the region
    bool stale_reply_first = false;  // before each reply, one whose T1 echo matches no ping
    bool t3_before_t2 = false;       // insane timestamps (service answered before it received)
    Death death = Death::None;
    unsigned die_at_ping = 0;           // the ping (1-based, per server) that triggers the death
    unsigned connect_status = 200;      // the answer to a WebTransport CONNECT
    bool announce_webtransport = true;  // SETTINGS offering extended CONNECT, datagrams, WebTransport
    bool accept_datagrams = true;       // QUIC transport parameter max_datagram_frame_size
    std::chrono::milliseconds idle_timeout{30'000};  // QUIC idle timeout the server announces
    std::string alpn = "h3";                         // the one application protocol the server speaks
    bool close_capsule_fin = true;  // the close capsule ends the session stream
    // The server's packets wait this long until its handshake is complete.
    std::chrono::milliseconds handshake_delay{0};
};

// A WebTransport time-sync server on 127.0.0.1 (a random port) over our
// QUIC and HTTP/3 layer, on a thread of its own: it accepts extended CONNECT
// on any path, answers each 8-byte ping datagram with T1 echo, T2, T3 and
// the region "tst", and answers GET with 200 "ok".
class WtTestServer {
public:
    WtTestServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                 WtServerKnobs knobs = {});
    ~WtTestServer();
    WtTestServer(const WtTestServer&) = delete;
    WtTestServer& operator=(const WtTestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& host = "127.0.0.1",
                                  const std::string& path = "/ping") const;
    void set_knobs(const WtServerKnobs& knobs);
    [[nodiscard]] WtServerKnobs knobs() const;
    // Pings received so far (all sessions).
    [[nodiscard]] unsigned pings_received() const;
    // Sessions that completed their CONNECT so far.
    [[nodiscard]] unsigned sessions_opened() const;
    // Connections the client closed (CONNECTION_CLOSE) or that failed.
    [[nodiscard]] unsigned connections_ended() const;

    class Connection;

private:
    void start_receive();
    void handle_packet(std::span<const std::uint8_t> packet, std::int64_t read_at);
    void tick();
    friend class Connection;

    mutable std::mutex mutex_;
    WtServerKnobs knobs_;
    unsigned pings_ = 0;
    unsigned sessions_ = 0;
    unsigned ended_ = 0;

    gnutls_certificate_credentials_t credentials_ = nullptr;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer ticker_;
    boost::asio::ip::udp::endpoint sender_;
    std::vector<std::uint8_t> buffer_;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<Connection>> connections_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace test_support
