/*
 * Runs a WebTransport server over QUIC on loopback, in a thread of its own, and answers 8-byte
 * time requests with stamped replies that knobs can delay, drop, spoil or cut off. start_receive()
 * hands each packet to handle_packet(), which finds or creates the sender's connection and feeds
 * it to ngtcp2. The callbacks mostly note work in the Connection, and after_read() then does it
 * and flushes. tick() drives the QUIC timers. Connections are touched on the server thread alone
 * while it runs; knobs and counters are shared with the test under mutex_.
 */
#include "sync_test_support/wt_test_server.hpp"

#include <cstring>
#include <deque>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "transport/wt/h3_frames.hpp"
#include "transport/wt/qpack_fields.hpp"
#include "transport/wt/quic_connection.hpp"
#include "transport/wt/realtime_clock.hpp"
#include "transport/wt/udp_receive.hpp"
#include "transport/wt/varint.hpp"

namespace test_support {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace bvtime_sync::transport::wt;

namespace {

// Writes the most significant byte first; the caller must have sized the string to at least at +
// 8.
void put_be64(std::string& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
}

}  // namespace

// One client, found by its remote endpoint. Timer handlers hold a bare pointer to it and must
// check alive_ before they touch it.
class WtTestServer::Connection : public QuicEvents {
public:
    Connection(WtTestServer& server, udp::endpoint remote) : server_(server), remote_(std::move(remote)) {}

    std::unique_ptr<QuicConnection> quic;
    // Set before each packet is read, so the callbacks can use it as the arrival time.
    std::int64_t last_read_ns = 0;
    // A callback cannot destroy the connection it runs in, so it sets this and handle_packet()
    // closes once the read has returned.
    bool close_now = false;
    // While set, packets are neither read nor sent and timers are skipped, yet the entry stays in
    // the map, so the client sees a peer that has vanished.
    bool silent = false;
    std::chrono::milliseconds handshake_delay{0};

    // Work that cannot run inside ngtcp2's callbacks: control stream, the
    // session's death, replies.
    void after_read() {
        // Cleared before the attempt, so a stream that cannot be opened is not tried again.
        if (need_control_) {
            need_control_ = false;
            if (auto id = quic->open_uni_stream()) {
                std::string bytes;
                append_varint(bytes, kStreamControl);
                // Without the announcement the client still gets a settings frame, just with
                // default settings.
                bytes += encode_settings_frame(knobs_.announce_webtransport ? webtransport_settings()
                                                                            : Settings{});
                quic->queue_stream(*id, bytes);
            }
        }
        if (reset_session_ && session_) {
            reset_session_ = false;
            quic->shutdown_stream(*session_, kH3RequestCancelled);
        }
        while (!replies_.empty()) {
            auto [payload, delay] = std::move(replies_.front());
            replies_.pop_front();
            if (delay.count() == 0) {
                send_reply(payload);
            } else {
                // The handler owns its timer, which keeps it alive until it fires. The weak
                // pointer expires with the connection, so a late reply to a closed one is dropped.
                auto timer = std::make_shared<asio::steady_timer>(server_.io_, delay);
                timer->async_wait(
                    [this, timer, payload, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code) {
                        if (alive.lock()) {
                            send_reply(payload);
                            flush();
                        }
                    });
            }
        }
        flush();
    }

    void flush() {
        if (silent || quic == nullptr) return;
        auto send = [this](std::span<const std::uint8_t> packet) { send_packet(packet); };
        (void)quic->flush(send, quic_clock_ns());
    }

    void send_packet(std::span<const std::uint8_t> packet) {
        if (silent) return;
        // Holds back each packet by the full delay until the handshake is complete. Later packets
        // go out directly and may overtake those still waiting. The bytes are copied because the
        // span does not outlast the call.
        if (handshake_delay.count() > 0 && !quic->handshake_completed()) {
            auto timer = std::make_shared<asio::steady_timer>(server_.io_, handshake_delay);
            timer->async_wait([this, timer, bytes = std::string(packet.begin(), packet.end()),
                               alive = std::weak_ptr<bool>(alive_)](boost::system::error_code) {
                if (!alive.lock() || silent) return;
                boost::system::error_code ec;
                server_.socket_.send_to(asio::buffer(bytes), remote_, 0, ec);
            });
            return;
        }
        boost::system::error_code ec;
        // With an error code the call does not throw; a failed send is like a lost packet, which
        // QUIC copes with.
        server_.socket_.send_to(asio::buffer(packet.data(), packet.size()), remote_, 0, ec);
    }

    void on_handshake_completed() override {
        {
            // This copy serves the settings on the control stream. Requests and datagrams read the
            // server's current knobs, so set_knobs() affects them in the middle of a session.
            std::lock_guard lock(server_.mutex_);
            knobs_ = server_.knobs_;
        }
        need_control_ = true;
    }

    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) override {
        // The low two bits of a stream id give its kind: 0 is opened by the client in both
        // directions, 2 by the client in one. Ids 0, 4 and 8 are therefore requests.
        Incoming& stream = streams_[stream_id];
        stream.reader.append(data);
        if ((stream_id & 0x3) == 0x2) {  // client unidirectional: control, QPACK; nothing to answer
            // Throws away what was read, so the buffer of a stream nobody parses does not grow.
            stream.reader = TlvReader{};
            return;
        }
        if ((stream_id & 0x3) != 0x0 || stream.answered) return;
        auto unit = stream.reader.next();
        // A header frame split over several packets stays in the reader, and the request counts as
        // unanswered until a later call completes it.
        if (!unit || !*unit || (*unit)->type != kFrameHeaders) return;
        stream.answered = true;
        auto fields = qpack_.decode(stream_id, (*unit)->payload);
        if (!fields) return;
        const std::string* method = find_field(*fields, ":method");
        const std::string* protocol = find_field(*fields, ":protocol");
        if (method != nullptr && *method == "CONNECT" && protocol != nullptr && *protocol == "webtransport") {
            const unsigned status = server_.knobs().connect_status;
            // A refusal ends the stream. An accepted one must stay open, because the session lives
            // on it.
            respond(stream_id, status, {}, status < 200 || status > 299);
            if (status >= 200 && status <= 299) {
                session_ = stream_id;
                std::lock_guard lock(server_.mutex_);
                ++server_.sessions_;
            }
        } else if (method != nullptr && *method == "GET") {
            respond(stream_id, 200, "ok", true);
        } else {
            respond(stream_id, 405, {}, true);
        }
        (void)fin;
    }

    void on_stream_reset(std::int64_t, std::uint64_t) override {}

    void on_datagram(std::span<const std::uint8_t> payload) override {
        // HTTP/3 datagrams start with the stream id divided by four: a session on stream 4 has the
        // prefix 1. Datagrams for another session, or before one exists, are ignored.
        const auto prefix = decode_varint(payload);
        if (session_dead_ || !prefix || !session_ ||
            prefix->value != static_cast<std::uint64_t>(*session_) / 4)
            return;
        const auto request = payload.subspan(prefix->length);
        if (request.size() != 8) return;
        unsigned ping = 0;
        WtServerKnobs knobs;
        {
            std::lock_guard lock(server_.mutex_);
            // Counts across all connections and includes pings that get no answer, so drop_every
            // and die_at_ping refer to this total, not to one session.
            ping = ++server_.pings_;
            knobs = server_.knobs_;
        }
        // Uses the packet's receive time rather than the current time, so time spent before this
        // callback counts as the server's and not as upstream delay.
        const std::int64_t t2 = last_read_ns + knobs.clock_offset_ns;
        // The ping that triggers the death gets no reply.
        if (knobs.death != WtServerKnobs::Death::None && ping == knobs.die_at_ping) return die(knobs.death, knobs.close_capsule_fin);
        if (knobs.drop_all || (knobs.drop_every != 0 && ping % knobs.drop_every == 0)) return;
        const bool malformed = knobs.malformed_every != 0 && ping % knobs.malformed_every == 0;
        PendingReply reply;
        reply.t1.assign(reinterpret_cast<const char*>(request.data()), 8);
        reply.t2 = t2;
        // A malformed reply is one byte short of the 28 that the others have at least, though its
        // stamps are still filled in.
        reply.size = malformed ? 27 : std::max<std::size_t>(knobs.reply_size, 28);
        reply.offset_ns = knobs.clock_offset_ns;
        reply.t3_before_t2 = knobs.t3_before_t2;
        // Puts a reply with a foreign t1 ahead of the real one. The explicit length is needed
        // because the text would otherwise end at its first zero byte.
        if (knobs.stale_reply_first) {
            PendingReply stale = reply;
            stale.t1 = std::string("\x00\x00\x00\x00\x00\x00\x30\x39", 8);
            replies_.emplace_back(stale, knobs.reply_delay);
        }
        replies_.emplace_back(reply, knobs.reply_delay);
        if (knobs.duplicate) replies_.emplace_back(reply, knobs.reply_delay);
    }

private:
    struct Incoming {
        TlvReader reader;
        bool answered = false;
    };
    // Has no t3, which is taken when the reply is sent.
    struct PendingReply {
        std::string t1;
        std::int64_t t2 = 0;
        std::size_t size = 28;
        std::int64_t offset_ns = 0;
        bool t3_before_t2 = false;
    };

    // A 2xx without a body is the acceptance of a session and gets the draft header; the answer to
    // GET has a body and goes without.
    void respond(std::int64_t stream_id, unsigned status, const std::string& body, bool fin) {
        HeaderFields fields{{":status", std::to_string(status)}};
        if (status >= 200 && status <= 299 && body.empty())
            fields.emplace_back("sec-webtransport-http3-draft", "draft02");
        auto frame = qpack_.headers_frame(stream_id, fields);
        if (!frame) return;
        std::string bytes = *frame;
        if (!body.empty()) append_tlv(bytes, kFrameData, body);
        quic->queue_stream(stream_id, bytes, fin);
    }

    void send_reply(const PendingReply& reply) {
        // Checked again here because a delayed reply may come due after the session has died.
        if (silent || session_dead_ || !session_) return;
        std::string datagram;
        append_varint(datagram, static_cast<std::uint64_t>(*session_) / 4);
        const std::size_t at = datagram.size();
        datagram.resize(at + reply.size, '\0');
        std::memcpy(datagram.data() + at, reply.t1.data(), std::min<std::size_t>(8, reply.size));
        if (reply.size >= 27) {
            // Read at sending time, so a reply delay of 50 ms shows as at least 50 ms between t2
            // and t3 and not as network delay. The inverted case sets t3 1 µs before t2.
            const std::int64_t t3 =
                reply.t3_before_t2 ? reply.t2 - 1000 : realtime_now_ns() + reply.offset_ns;
            put_be64(datagram, at + 8, static_cast<std::uint64_t>(reply.t2));
            put_be64(datagram, at + 16, static_cast<std::uint64_t>(t3));
            std::memcpy(datagram.data() + at + 24, "tst", 3);
        }
        auto send = [this](std::span<const std::uint8_t> packet) { send_packet(packet); };
        (void)quic->send_datagram(as_bytes(datagram), send, quic_clock_ns());
    }

    // Runs inside a callback, so it queues bytes or sets flags for the code after the read.
    // Setting session_dead_ first also stops replies already queued or on a timer.
    void die(WtServerKnobs::Death death, bool close_capsule_fin) {
        session_dead_ = true;
        switch (death) {
            case WtServerKnobs::Death::CloseCapsule: {
                // The close code as four bytes, here 7, followed by the reason text. The explicit
                // length keeps the zero bytes.
                std::string payload("\x00\x00\x00\x07", 4);
                payload += "bye";
                std::string capsule;
                append_tlv(capsule, kCapsuleCloseSession, payload);
                // On HTTP/3 the capsules travel in DATA frames.
                std::string frame;
                append_tlv(frame, kFrameData, capsule);
                quic->queue_stream(*session_, frame, close_capsule_fin);
                break;
            }
            case WtServerKnobs::Death::ResetStream:
                reset_session_ = true;
                break;
            case WtServerKnobs::Death::CloseConnection:
                close_now = true;
                break;
            case WtServerKnobs::Death::Silence:
                silent = true;
                break;
            case WtServerKnobs::Death::None:
                break;
        }
    }

    WtTestServer& server_;
    udp::endpoint remote_;
    WtServerKnobs knobs_;
    QpackCodec qpack_;
    std::map<std::int64_t, Incoming> streams_;
    std::optional<std::int64_t> session_;
    bool need_control_ = false;
    bool reset_session_ = false;
    bool session_dead_ = false;
    std::deque<std::pair<PendingReply, std::chrono::milliseconds>> replies_;
    // Held by this object alone; handlers keep weak pointers, so its end marks the connection as
    // gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The thread starts last, when the receive wait and the ticker are already queued; run() would
// return at once without work.
WtTestServer::WtTestServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                           WtServerKnobs knobs)
    : knobs_(knobs), socket_(io_), ticker_(io_), buffer_(65536) {
    gnutls_certificate_allocate_credentials(&credentials_);
    if (gnutls_certificate_set_x509_key_file(credentials_, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM) !=
        0) {
        // The destructor does not run when a constructor throws, so the credentials are freed
        // here.
        gnutls_certificate_free_credentials(credentials_);
        throw std::runtime_error("test server: cannot load its certificate");
    }
    socket_.open(udp::v4());
    // Port 0 lets the system pick a free port, which is read back for url().
    socket_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = socket_.local_endpoint().port();
    // The receive loop ends when no datagram is left, which a blocking socket would never report.
    socket_.non_blocking(true);
    (void)enable_receive_timestamps(socket_.native_handle());
    start_receive();
    tick();
    thread_ = std::thread([this] { io_.run(); });
}

// The goodbye packets are sent from the server thread, since the connections belong to it. Joining
// comes before the rest of the teardown, and the credentials go last because the connections use
// them.
WtTestServer::~WtTestServer() {
    asio::post(io_, [this] {
        for (auto& [remote, connection] : connections_) {
            const std::string packet = connection->quic->close_packet(kH3NoError, "", quic_clock_ns());
            if (!packet.empty()) connection->send_packet(as_bytes(packet));
        }
        connections_.clear();
        io_.stop();
    });
    thread_.join();
    connections_.clear();
    gnutls_certificate_free_credentials(credentials_);
}

std::string WtTestServer::url(const std::string& host, const std::string& path) const {
    return fmt::format("https://{}:{}{}", host, port_, path);
}

void WtTestServer::set_knobs(const WtServerKnobs& knobs) {
    std::lock_guard lock(mutex_);
    knobs_ = knobs;
}

WtServerKnobs WtTestServer::knobs() const {
    std::lock_guard lock(mutex_);
    return knobs_;
}

unsigned WtTestServer::pings_received() const {
    std::lock_guard lock(mutex_);
    return pings_;
}

unsigned WtTestServer::sessions_opened() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

// Counts connections dropped because a packet could not be read; those closed by the
// CloseConnection knob or by tick() do not add to it.
unsigned WtTestServer::connections_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void WtTestServer::start_receive() {
    socket_.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        // One wake-up may stand for several datagrams, so this reads until the call reports an
        // error, then waits anew.
        for (;;) {
            ReceivedDatagram received;
            if (receive_datagram(socket_.native_handle(), buffer_, received)) break;
            sender_ = udp::endpoint();
            // Copies the raw socket address into the endpoint; resize() then sets its real length,
            // so that it compares correctly as a map key.
            std::memcpy(sender_.data(), &received.from, received.from_len);
            sender_.resize(received.from_len);
            handle_packet(std::span<const std::uint8_t>(buffer_.data(), received.size), received.realtime_ns);
        }
        start_receive();
    });
}

void WtTestServer::handle_packet(std::span<const std::uint8_t> packet, std::int64_t read_at) {
    // Inserts an empty entry for an unknown sender, which is removed again below if no connection
    // comes of it.
    auto& connection = connections_[sender_];
    if (!connection) {
        ngtcp2_pkt_hd header;
        const WtServerKnobs knobs = this->knobs();
        // Succeeds just for a packet that can open a new connection, so stray packets for one
        // already dropped are ignored.
        if (ngtcp2_accept(&header, packet.data(), packet.size()) == 0) {
            auto fresh = std::make_shared<Connection>(*this, sender_);
            fresh->handshake_delay = knobs.handshake_delay;
            UdpPath path;
            const udp::endpoint local = socket_.local_endpoint();
            std::memcpy(&path.local, local.data(), local.size());
            path.local_len = static_cast<socklen_t>(local.size());
            std::memcpy(&path.remote, sender_.data(), sender_.size());
            path.remote_len = static_cast<socklen_t>(sender_.size());
            QuicLimits limits;
            // Zero tells the client in the handshake that datagrams are not accepted.
            limits.max_datagram_frame_size = knobs.accept_datagrams ? 65535 : 0;
            limits.idle_timeout_ns = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(knobs.idle_timeout).count());
            auto quic = QuicConnection::server(path, credentials_, header, limits, *fresh, knobs.alpn);
            if (quic) {
                fresh->quic = std::move(quic).value();
                connection = fresh;
            }
        }
    }
    if (!connection) {
        connections_.erase(sender_);
        return;
    }
    if (connection->silent) return;
    connection->last_read_ns = read_at;
    if (!connection->quic->read_packet(packet, quic_clock_ns())) {
        // Tell the client why (a refused handshake carries its TLS alert).
        const std::string close = connection->quic->close_packet(kH3NoError, "", quic_clock_ns());
        if (!close.empty()) connection->send_packet(as_bytes(close));
        // The reference into the map dangles after this, so the function must return without using
        // it.
        connections_.erase(sender_);
        std::lock_guard lock(mutex_);
        ++ended_;
        return;
    }
    connection->after_read();
    // after_read() has flushed by now, so data queued earlier has had its chance to leave before
    // the close.
    if (connection->close_now) {
        const std::string close = connection->quic->close_packet(kH3NoError, "going away", quic_clock_ns());
        if (!close.empty()) connection->send_packet(as_bytes(close));
        connections_.erase(sender_);
    }
}

// Polls all connections every 2 ms instead of keeping a timer for each, so a QUIC deadline is
// handled slightly late at most by about that interval when the thread is idle.
void WtTestServer::tick() {
    ticker_.expires_after(std::chrono::milliseconds(2));
    ticker_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        const std::uint64_t now = quic_clock_ns();
        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection& connection = *it->second;
            if (!connection.silent && now >= connection.quic->expiry_ns()) {
                if (!connection.quic->handle_expiry(now)) {
                    // erase() returns the next entry, so the increment below must be skipped.
                    it = connections_.erase(it);
                    continue;
                }
                connection.flush();
            }
            ++it;
        }
        tick();
    });
}

}  // namespace test_support
