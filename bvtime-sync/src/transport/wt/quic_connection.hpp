#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "common/result.hpp"

namespace bvtime_sync::transport::wt {

// The clock QUIC timers run on (steady, ns).
std::uint64_t quic_clock_ns();

// What a QUIC connection reports to its owner while it reads packets.
class QuicEvents {
public:
    virtual ~QuicEvents() = default;
    virtual void on_handshake_completed() {}
    virtual void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) = 0;
    // The peer reset the stream or asked us to stop sending on it.
    virtual void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) = 0;
    virtual void on_datagram(std::span<const std::uint8_t> payload) = 0;
};

// Both ends of one UDP path.
struct UdpPath {
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
};

// TLS of one client connection.
struct ClientTls {
    gnutls_certificate_credentials_t credentials = nullptr;  // borrowed; outlives the connection
    std::string server_name;                                 // SNI, and the name verified when verify is set
    bool verify = true;
    std::vector<std::string> alpn;
};

// Transport parameters both our ends announce: room for a handful of
// streams, and DATAGRAM frames large enough for a ping with its prefix.
struct QuicLimits {
    std::uint64_t max_datagram_frame_size = 1200;
    std::uint64_t idle_timeout_ns = 30'000'000'000;
};

// One QUIC connection (ngtcp2 with GnuTLS) that its owner drives: the owner
// reads datagrams from its socket into read_packet, sends what flush and
// send_datagram produce, and calls handle_expiry at expiry(). Not
// thread-safe; one executor drives it.
class QuicConnection {
public:
    using SendPacket = std::function<void(std::span<const std::uint8_t>)>;

    static common::Result<std::unique_ptr<QuicConnection>> client(const UdpPath& path, const ClientTls& tls,
                                                                  const QuicLimits& limits,
                                                                  QuicEvents& events);
    // For a server: `initial` is the client's first packet, already accepted
    // by ngtcp2_accept.
    static common::Result<std::unique_ptr<QuicConnection>> server(
        const UdpPath& path, gnutls_certificate_credentials_t credentials, const ngtcp2_pkt_hd& initial,
        const QuicLimits& limits, QuicEvents& events, const std::string& alpn = "h3");
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // An error means the connection is over (closed by the peer, a
    // protocol or TLS failure); its text says why.
    common::Status read_packet(std::span<const std::uint8_t> packet, std::uint64_t now_ns);
    // Sends every packet due now: handshake, acknowledgements, stream data.
    common::Status flush(const SendPacket& send, std::uint64_t now_ns);
    // Sends one DATAGRAM frame at once, in a packet of its own: true when it
    // went out, false when the congestion window or the pacer holds it back
    // for now.
    common::Result<bool> send_datagram(std::span<const std::uint8_t> payload, const SendPacket& send,
                                 std::uint64_t now_ns);
    common::Status handle_expiry(std::uint64_t now_ns);
    [[nodiscard]] std::uint64_t expiry_ns() const;

    common::Result<std::int64_t> open_uni_stream();
    common::Result<std::int64_t> open_bidi_stream();
    // Queues bytes on a stream; flush sends them.
    void queue_stream(std::int64_t stream_id, std::string_view bytes, bool fin = false);
    void shutdown_stream(std::int64_t stream_id, std::uint64_t app_error_code);

    // A CONNECTION_CLOSE packet: after a local failure (a refused TLS
    // handshake, a protocol error) the one that failure calls for, else an
    // HTTP/3 application error; empty when none can be written (the
    // connection is already closing or draining).
    std::string close_packet(std::uint64_t app_error_code, std::string_view reason, std::uint64_t now_ns);

    [[nodiscard]] bool handshake_completed() const;
    [[nodiscard]] std::uint64_t peer_max_datagram_frame_size() const;
    [[nodiscard]] std::uint64_t peer_idle_timeout_ns() const;
    void set_keep_alive(std::uint64_t interval_ns);

private:
    struct OutgoingStream {
        std::int64_t id = -1;
        std::string bytes;  // everything queued; kept until the stream is done (ours are small)
        std::size_t sent = 0;
        bool fin = false;
        bool fin_sent = false;
        bool blocked = false;
    };

    QuicConnection(QuicEvents& events, const UdpPath& path);
    common::Status setup_tls_client(const ClientTls& tls);
    common::Status setup_tls_server(gnutls_certificate_credentials_t credentials, const std::string& alpn);
    // The text of a failure, remembered for the CONNECTION_CLOSE it calls for.
    std::string fail(int library_error);
    OutgoingStream* next_stream_to_send();
    static ngtcp2_callbacks callbacks(bool is_server);
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

    // ngtcp2 callbacks
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                   const std::uint8_t* data, std::size_t datalen, void* user_data, void*);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                               std::uint64_t app_error_code, void* user_data, void*);
    static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                                      void* user_data, void*);
    static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                                void* user_data);
    static int on_handshake_completed(ngtcp2_conn*, void* user_data);
    static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                        std::size_t cidlen, void* user_data);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                               void* user_data, void*);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                                         void*);
    static void on_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*);

    QuicEvents& events_;
    UdpPath path_;
    ngtcp2_path_storage path_storage_{};
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_cid scid_{};
    std::map<std::int64_t, OutgoingStream> outgoing_;
    bool handshake_done_ = false;
    std::optional<ngtcp2_connection_close_error> failure_close_;
};

}  // namespace bvtime_sync::transport::wt
