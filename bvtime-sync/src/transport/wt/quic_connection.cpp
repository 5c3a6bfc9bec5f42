/*
 * Runs one QUIC connection, as client or server, by joining ngtcp2's protocol state to a GnuTLS
 * session; sockets and timers stay with the owner. A factory creates the ngtcp2 connection first
 * and the TLS session second, because the second is attached to the first. The owner passes in
 * packets through read_packet and due timers through handle_expiry, and gets packets out through
 * flush, send_datagram and close_packet. Stream bytes wait in outgoing_ between queue_stream and
 * flush, while ngtcp2's callbacks forward incoming events to events_. Fatal library errors pass
 * through fail, which also prepares the close that close_packet sends.
 */
#include "transport/wt/quic_connection.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace bvtime_sync::transport::wt {

namespace {

// TLS 1.3 only (QUIC carries no other version), the cipher suites and groups
// QUIC peers use, and no middlebox compatibility mode (QUIC forbids it).
constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// A client's first destination ID needs at least 8 bytes and ngtcp2 takes at most
// NGTCP2_MAX_CIDLEN, so a new value must stay between the two.
constexpr std::size_t kCidLength = 16;
constexpr std::size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Stream and connection flow-control windows: far above what HTTP/3 control
// traffic and one CONNECT exchange need.
constexpr std::uint64_t kStreamWindow = 256 * 1024;
constexpr std::uint64_t kConnectionWindow = 1024 * 1024;

// Recovers the object from the pointer the factories gave ngtcp2 as user data. That pointer must
// be exactly a QuicConnection*, since the cast checks nothing.
QuicConnection& self(void* user_data) {
    return *static_cast<QuicConnection*>(user_data);
}

void random_cid(ngtcp2_cid& cid) {
    std::array<std::uint8_t, kCidLength> bytes{};
    gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), bytes.size());
    ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
}

// Tells addresses from names, which decides whether the server name may be sent. The copy gives
// inet_pton the terminating zero it needs, and 16 bytes hold an address of either family.
bool is_ip_literal(std::string_view host) {
    std::array<unsigned char, 16> out{};
    const std::string text(host);
    return inet_pton(AF_INET, text.c_str(), out.data()) == 1 ||
           inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

std::string describe_close(const ngtcp2_connection_close_error& close) {
    const std::string reason(reinterpret_cast<const char*>(close.reason), close.reasonlen);
    std::string text;
    // QUIC carries a TLS alert as 0x100 plus the alert number. Error 0x178 gives 0x178 - 0x100 =
    // 120, the alert for no common application protocol.
    if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && close.error_code >= 0x100 &&
        close.error_code <= 0x1ff) {
        const std::uint64_t alert = close.error_code - 0x100;
        text = fmt::format("the peer closed the connection with TLS alert {}", alert);
        if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL)
            text += " (no application protocol in common: h3 refused)";
    } else if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        text = fmt::format("the peer closed the connection (application error 0x{:x})", close.error_code);
    } else {
        text = fmt::format("the peer closed the connection (error 0x{:x})", close.error_code);
    }
    if (!reason.empty()) text += ": " + reason;
    return text;
}

}  // namespace

// Monotonic, so changes to the wall clock do not disturb QUIC's timers. The factories set
// initial_ts from it, so each now_ns passed in later must come from this clock too.
std::uint64_t quic_clock_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

QuicConnection::QuicConnection(QuicEvents& events, const UdpPath& path) : events_(events), path_(path) {
    ngtcp2_path_storage_init(&path_storage_, reinterpret_cast<const sockaddr*>(&path_.local), path_.local_len,
                             reinterpret_cast<const sockaddr*>(&path_.remote), path_.remote_len, nullptr);
    // The crypto hooks find the ngtcp2 connection through this reference. get_conn reads conn_
    // only when called, so the reference can be set up before conn_ exists.
    conn_ref_.get_conn = &QuicConnection::get_conn;
    conn_ref_.user_data = this;
}

// Either pointer is null when a factory gave up part-way, so each is tested on its own.
QuicConnection::~QuicConnection() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
}

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

// Builds the table ngtcp2 calls into. Only the first step depends on the role: a client starts
// with its own Initial and may receive a Retry, while a server derives its first keys from the
// client's Initial. Entries not set here stay null.
ngtcp2_callbacks QuicConnection::callbacks(bool is_server) {
    ngtcp2_callbacks cb{};
    if (is_server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &QuicConnection::on_rand;
    cb.get_new_connection_id = &QuicConnection::on_get_new_connection_id;
    cb.recv_stream_data = &QuicConnection::on_recv_stream_data;
    cb.stream_reset = &QuicConnection::on_stream_reset;
    cb.stream_stop_sending = &QuicConnection::on_stream_stop_sending;
    cb.stream_close = &QuicConnection::on_stream_close;
    cb.extend_max_stream_data = &QuicConnection::on_extend_max_stream_data;
    cb.recv_datagram = &QuicConnection::on_recv_datagram;
    cb.handshake_completed = &QuicConnection::on_handshake_completed;
    return cb;
}

namespace {

// Sets what we announce to the peer, so the windows and stream counts limit what it may send and
// open, not what we may. Four full stream windows fill the connection window: 4 * 256 KiB = 1 MiB.
// A max_datagram_frame_size of 0 announces that no datagrams are accepted.
void fill_params(ngtcp2_transport_params& params, const QuicLimits& limits) {
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = 16;
    // An HTTP/3 peer opens a control stream and may open two QPACK streams, so this must not fall
    // below 3.
    params.initial_max_streams_uni = 16;
    params.max_idle_timeout = limits.idle_timeout_ns;
    params.max_datagram_frame_size = limits.max_datagram_frame_size;
}

}  // namespace

common::Result<std::unique_ptr<QuicConnection>> QuicConnection::client(const UdpPath& path,
                                                                       const ClientTls& tls,
                                                                       const QuicLimits& limits,
                                                                       QuicEvents& events) {
    // The object is created first because ngtcp2 receives its address as user data. It must
    // therefore stay where it is on the heap for as long as the connection lives.
    std::unique_ptr<QuicConnection> connection(new QuicConnection(events, path));
    ngtcp2_cid dcid;
    // The server's own connection ID is still unknown, so the first packets go to a random one,
    // from which both sides derive the Initial keys.
    random_cid(dcid);
    random_cid(connection->scid_);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_clock_ns();
    ngtcp2_transport_params params;
    fill_params(params, limits);
    const ngtcp2_callbacks cb = callbacks(false);
    const int rv =
        ngtcp2_conn_client_new(&connection->conn_, &dcid, &connection->scid_, &connection->path_storage_.path,
                               NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, connection.get());
    if (rv != 0) {
        // Makes sure the destructor does not delete a connection that was never created.
        connection->conn_ = nullptr;
        return common::Error(fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv)));
    }
    if (auto status = connection->setup_tls_client(tls); !status) return std::move(status).error();
    return connection;
}

common::Result<std::unique_ptr<QuicConnection>> QuicConnection::server(
    const UdpPath& path, gnutls_certificate_credentials_t credentials, const ngtcp2_pkt_hd& initial,
    const QuicLimits& limits, QuicEvents& events, const std::string& alpn) {
    std::unique_ptr<QuicConnection> connection(new QuicConnection(events, path));
    random_cid(connection->scid_);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_clock_ns();
    settings.token = initial.token;
    ngtcp2_transport_params params;
    fill_params(params, limits);
    // The client compares this with the destination ID of its first Initial and fails the
    // handshake when they differ.
    params.original_dcid = initial.dcid;
    params.stateless_reset_token_present = 1;
    gnutls_rnd(GNUTLS_RND_NONCE, params.stateless_reset_token, sizeof(params.stateless_reset_token));
    const ngtcp2_callbacks cb = callbacks(true);
    // The client's source ID becomes the destination of our packets, and the version is the one
    // its Initial used.
    const int rv = ngtcp2_conn_server_new(&connection->conn_, &initial.scid, &connection->scid_,
                                          &connection->path_storage_.path, initial.version, &cb, &settings,
                                          &params, nullptr, connection.get());
    if (rv != 0) {
        connection->conn_ = nullptr;
        return common::Error(fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv)));
    }
    if (auto status = connection->setup_tls_server(credentials, alpn); !status)
        return std::move(status).error();
    return connection;
}

// Prepares the TLS side of a client connection. An error may leave tls_ set, which is released by
// the destructor when the factory drops the object.
common::Status QuicConnection::setup_tls_client(const ClientTls& tls) {
    // QUIC does without TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
    if (int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        rv != 0) {
        tls_ = nullptr;
        return common::Error(fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    }
    const char* error_at = nullptr;
    if (int rv = gnutls_priority_set_direct(tls_, kQuicPriority, &error_at); rv != 0) {
        return common::Error(fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
        return common::Error("TLS set-up failed: QUIC hooks refused");
    }
    // The hooks installed above read the session pointer as an ngtcp2_crypto_conn_ref, so nothing
    // else may be stored there.
    gnutls_session_set_ptr(tls_, &conn_ref_);
    if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls.credentials); rv != 0) {
        return common::Error(fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    }
    std::vector<gnutls_datum_t> alpn;
    for (const auto& protocol : tls.alpn) {
        alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                        static_cast<unsigned>(protocol.size())});
    }
    // The mandatory flag makes the handshake fail when there is no protocol in common, instead of
    // going on without one.
    gnutls_alpn_set_protocols(tls_, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
    // The server name extension carries DNS names only. An IP literal is left out of it but is
    // still the name given to the certificate check.
    if (!tls.server_name.empty() && !is_ip_literal(tls.server_name)) {
        gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
    }
    // The chain, its validity and the host name are checked inside the handshake.
    if (tls.verify) gnutls_session_set_verify_cert(tls_, tls.server_name.c_str(), 0);
    // Needs conn_, so this method must run after ngtcp2_conn_client_new has succeeded.
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return common::ok();
}

// Follows the client's steps but offers a single protocol, so a client whose list lacks it is
// refused. The session borrows the credentials, which must outlive it.
common::Status QuicConnection::setup_tls_server(gnutls_certificate_credentials_t credentials,
                                                const std::string& alpn) {
    if (int rv = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
        tls_ = nullptr;
        return common::Error(fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    }
    const char* error_at = nullptr;
    if (int rv = gnutls_priority_set_direct(tls_, kQuicPriority, &error_at); rv != 0) {
        return common::Error(fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    }
    if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) {
        return common::Error("TLS set-up failed: QUIC hooks refused");
    }
    gnutls_session_set_ptr(tls_, &conn_ref_);
    if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials); rv != 0) {
        return common::Error(fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    }
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    gnutls_alpn_set_protocols(tls_, &protocol, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return common::ok();
}

// Turns a fatal ngtcp2 error into text and, as a side effect, stores the close that tells the peer
// about it. The first stored failure is kept, so a follow-up error does not hide the cause.
// Draining, closing and idle-timeout errors store nothing, because the connection is already
// ending in those states.
std::string QuicConnection::fail(int library_error) {
    if (library_error != NGTCP2_ERR_DRAINING && library_error != NGTCP2_ERR_CLOSING &&
        library_error != NGTCP2_ERR_IDLE_CLOSE && !failure_close_) {
        ngtcp2_connection_close_error close;
        // A TLS failure is sent as its alert, so the peer can see the cause: alert 42 becomes
        // error 0x100 + 42 = 0x12a, the range that describe_close decodes.
        if (library_error == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &close, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&close, library_error, nullptr, 0);
        }
        failure_close_ = close;
    }
    if (library_error == NGTCP2_ERR_DRAINING || library_error == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error close;
        ngtcp2_conn_get_connection_close_error(conn_, &close);
        return describe_close(close);
    }
    if (library_error == NGTCP2_ERR_IDLE_CLOSE) return "the connection timed out idle";
    if (library_error == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return "the QUIC handshake timed out";
    if (library_error == NGTCP2_ERR_CRYPTO && tls_ != nullptr) {
        std::string text = "TLS handshake failed";
        // The QUIC hooks do not pass GnuTLS's error on; a refused certificate
        // shows in the session's verification status.
        const unsigned status = gnutls_session_get_verify_cert_status(tls_);
        gnutls_datum_t described{};
        // A status of 0 means no recorded certificate problem, and the text then falls back to the
        // TLS error, if there is one. The printed description is allocated by GnuTLS and freed
        // once it has been copied into text.
        if (status != 0 &&
            gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &described, 0) == 0) {
            text += fmt::format(": certificate verification failed ({})",
                                std::string_view(reinterpret_cast<char*>(described.data), described.size));
            gnutls_free(described.data);
        } else if (const int tls_error = ngtcp2_conn_get_tls_error(conn_); tls_error != 0) {
            text += std::string(": ") + gnutls_strerror(tls_error);
        }
        return text;
    }
    return fmt::format("QUIC error: {}", ngtcp2_strerror(library_error));
}

// Hands one received UDP payload to ngtcp2, attributed to the path given at creation. The event
// handlers run inside this call; they may queue stream bytes, but flush has to wait until it has
// returned. Acknowledgements and replies also leave only with a later flush.
common::Status QuicConnection::read_packet(std::span<const std::uint8_t> packet, std::uint64_t now_ns) {
    const ngtcp2_pkt_info info{};
    const int rv =
        ngtcp2_conn_read_pkt(conn_, &path_storage_.path, &info, packet.data(), packet.size(), now_ns);
    if (rv != 0) return common::Error(fail(rv));
    return common::ok();
}

QuicConnection::OutgoingStream* QuicConnection::next_stream_to_send() {
    for (auto& [id, stream] : outgoing_) {
        if (stream.blocked) continue;
        // A stream with no bytes left still counts while its FIN is owed: 10 bytes queued, 10
        // sent, fin set and fin_sent false selects it, so that a bare FIN goes out.
        if (stream.sent < stream.bytes.size() || (stream.fin && !stream.fin_sent)) return &stream;
    }
    return nullptr;
}

// Writes packets until ngtcp2 has nothing more to send or may not send now. Each pass offers the
// unsent rest of one stream, or no stream at all, which still lets ngtcp2 write acknowledgements,
// handshake data and retransmissions. The buffer is reused for each packet, so send must finish
// with the bytes or copy them before it returns.
common::Status QuicConnection::flush(const SendPacket& send, std::uint64_t now_ns) {
    std::array<std::uint8_t, kMaxPacket> buffer{};
    common::Status status = common::ok();
    // Bounded: ngtcp2 returns 0 once nothing is left or the window is full.
    for (int packets = 0; packets < 4096; ++packets) {
        OutgoingStream* stream = next_stream_to_send();
        std::int64_t stream_id = -1;
        ngtcp2_vec data{};
        std::size_t data_count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream != nullptr) {
            stream_id = stream->id;
            data.base = reinterpret_cast<std::uint8_t*>(stream->bytes.data()) + stream->sent;
            data.len = stream->bytes.size() - stream->sent;
            data_count = data.len > 0 ? 1 : 0;
            // With this flag ngtcp2 may keep a packet open and ask for more data, so several
            // streams can share it. Once no stream is left to offer, a pass without the flag
            // completes the packet.
            flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (stream->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        // Stays -1 when no stream data was taken, which differs from 0, the result for a bare FIN.
        ngtcp2_ssize written_data = -1;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, buffer.data(), buffer.size(), &written_data,
                                      flags, stream_id, data_count > 0 ? &data : nullptr, data_count, now_ns);
        // Found again by id: a callback inside the write may have closed it.
        auto account = [&] {
            const auto it = outgoing_.find(stream_id);
            if (stream_id < 0 || written_data < 0 || it == outgoing_.end()) return;
            it->second.sent += static_cast<std::size_t>(written_data);
            // ngtcp2 writes the FIN only together with the last byte. Of 20 bytes with fin, a
            // first write of 12 leaves fin_sent false; the next write of 8 reaches 20 and sets it.
            if (it->second.fin && it->second.sent == it->second.bytes.size()) it->second.fin_sent = true;
        };
        if (n < 0) {
            // Not a failure: the bytes are in the open packet and must be counted, or the next
            // pass would offer them again.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                account();
                continue;
            }
            // These errors concern one stream and leave the connection usable. A stream out of
            // flow-control credit is passed over for the rest of this flush; one that is shut or
            // gone can take no more bytes, so its queue is dropped.
            if (stream_id >= 0 && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                                   n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    outgoing_[stream_id].blocked = true;
                } else {
                    outgoing_.erase(stream_id);
                }
                continue;
            }
            status = common::Error(fail(static_cast<int>(n)));
            break;
        }
        account();
        // Zero means that nothing is pending or that congestion control or pacing forbids sending
        // for now.
        if (n == 0) break;
        send(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    // Blocking lasts for one flush only. The next one tries each stream again, by which time the
    // peer may have granted more credit.
    for (auto& [id, stream] : outgoing_)
        stream.blocked = false;
    // Lets ngtcp2 work out from the packets just written when pacing permits the next ones.
    ngtcp2_conn_update_pkt_tx_time(conn_, now_ns);
    return status;
}

// The packet and the datagram are separate outcomes: ngtcp2 may produce a packet with other frames
// and leave the datagram out, so n > 0 with accepted 0 still sends and then returns false. On
// false the payload is not kept, and the caller has to offer it again.
common::Result<bool> QuicConnection::send_datagram(std::span<const std::uint8_t> payload, const SendPacket& send,
                                             std::uint64_t now_ns) {
    std::array<std::uint8_t, kMaxPacket> buffer{};
    ngtcp2_vec data{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    int accepted = 0;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_datagram(conn_, nullptr, nullptr, buffer.data(), buffer.size(), &accepted,
                                    NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &data, 1, now_ns);
    if (n < 0) return common::Error(fail(static_cast<int>(n)));
    if (n > 0) send(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    return accepted != 0;
}

// To be called once expiry_ns has been reached. It only updates loss, idle and handshake state;
// probes and retransmissions that become due leave with the next flush.
common::Status QuicConnection::handle_expiry(std::uint64_t now_ns) {
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns);
    if (rv != 0) return common::Error(fail(rv));
    return common::ok();
}

// An absolute time on the quic_clock_ns clock, not a delay. It is the largest 64-bit value when no
// timer is pending, so a caller must take care not to overflow when converting it.
std::uint64_t QuicConnection::expiry_ns() const {
    return ngtcp2_conn_get_expiry(conn_);
}

// Fails when the peer's stream limit leaves no room, as it does before the limit is known. The
// error does not go through fail, so the connection stays usable and no close is prepared.
common::Result<std::int64_t> QuicConnection::open_uni_stream() {
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
        return common::Error(fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv)));
    }
    return id;
}

common::Result<std::int64_t> QuicConnection::open_bidi_stream() {
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
        return common::Error(fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv)));
    }
    return id;
}

// Adds to the stream's unsent bytes; nothing goes out before a flush. Empty bytes with fin set
// queue a bare FIN. Once fin has been queued the stream's length is final, so later calls are
// ignored.
void QuicConnection::queue_stream(std::int64_t stream_id, std::string_view bytes, bool fin) {
    auto& stream = outgoing_[stream_id];
    stream.id = stream_id;
    if (stream.fin) return;
    stream.bytes.append(bytes);
    stream.fin = fin;
}

// Abandons both directions of the stream. The peer learns of it with the next flush, and bytes
// still waiting are dropped.
void QuicConnection::shutdown_stream(std::int64_t stream_id, std::uint64_t app_error_code) {
    ngtcp2_conn_shutdown_stream(conn_, stream_id, app_error_code);
    outgoing_.erase(stream_id);
}

// Returns the packet for the caller to send, or an empty string when there is none. A failure
// stored by fail takes the place of the given code and reason, so the peer hears the real cause.
std::string QuicConnection::close_packet(std::uint64_t app_error_code, std::string_view reason,
                                         std::uint64_t now_ns) {
    // A close has already been sent or received in these periods, so another one is not due.
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return {};
    std::array<std::uint8_t, kMaxPacket> buffer{};
    ngtcp2_connection_close_error close;
    if (failure_close_) {
        close = *failure_close_;
    } else {
        ngtcp2_connection_close_error_set_application_error(
            &close, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    }
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buffer.data(),
                                                              buffer.size(), &close, now_ns);
    if (n <= 0) return {};
    return {reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n)};
}

bool QuicConnection::handshake_completed() const {
    return handshake_done_;
}

std::uint64_t QuicConnection::peer_max_datagram_frame_size() const {
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
    // Before the peer's parameters arrive this gives 0, the same as for a peer that takes no
    // datagrams, so the answer means something only after the handshake.
    return params == nullptr ? 0 : params->max_datagram_frame_size;
}

std::uint64_t QuicConnection::peer_idle_timeout_ns() const {
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
    // Here 0 can mean either that the parameters are not in yet or that the peer sets no idle
    // timeout.
    return params == nullptr ? 0 : params->max_idle_timeout;
}

// The shorter of the two sides' idle timeouts applies, so the interval has to stay below both to
// keep a quiet connection open.
void QuicConnection::set_keep_alive(std::uint64_t interval_ns) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, interval_ns);
}

// The handler sees the bytes first, and only during this call; the data is not kept here.
int QuicConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                        std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                                        void* user_data, void*) {
    self(user_data).events_.on_stream_data(stream_id, {data, datalen},
                                           (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    // The bytes count as consumed at once, so both windows are reopened by the same amount.
    // Without this the peer would stall after 256 KiB on a stream or 1 MiB in total.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    std::uint64_t app_error_code, void* user_data, void*) {
    self(user_data).events_.on_stream_reset(stream_id, app_error_code);
    return 0;
}

// Reported through the same event as a reset, so the handler cannot tell which direction the peer
// gave up.
int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                                           void* user_data, void*) {
    self(user_data).events_.on_stream_reset(stream_id, app_error_code);
    return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                                    void* user_data, void*) {
    // May run while flush is inside an ngtcp2 write, and invalidates the stream pointer that flush
    // holds.
    self(user_data).outgoing_.erase(stream_id);
    return 0;
}

// Needs no action, since flush clears its blocked marks itself and retries the stream next time.
int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) {
    return 0;
}

int QuicConnection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                     std::size_t datalen, void* user_data) {
    self(user_data).events_.on_datagram({data, datalen});
    return 0;
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user_data) {
    // Set before the event is raised, so a handler that asks handshake_completed gets true.
    self(user_data).handshake_done_ = true;
    self(user_data).events_.on_handshake_completed();
    return 0;
}

int QuicConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                             std::size_t cidlen, void*) {
    // Keeps the random fill within the array. The callback error makes the ngtcp2 call that led
    // here fail.
    if (cidlen > NGTCP2_MAX_CIDLEN) return NGTCP2_ERR_CALLBACK_FAILURE;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), cidlen);
    ngtcp2_cid_init(cid, bytes.data(), cidlen);
    gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, destlen);
}

}  // namespace bvtime_sync::transport::wt
