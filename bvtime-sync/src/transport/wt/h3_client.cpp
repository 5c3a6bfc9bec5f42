/*
 * Runs one HTTP/3 client connection over a UDP socket and, on top of it, GET requests or a
 * WebTransport session that carries datagrams. connect comes first: it starts a read loop and a
 * timer loop that drive the QUIC connection, whose callbacks sort stream bytes and datagrams into
 * per-request state and a reply queue. Coroutines that wait share one timer and recheck their
 * condition when wake cancels it. An error only records end_reason_; after_io then flushes
 * packets, re-arms the QUIC timer or does the actual closing.
 */
#include "transport/wt/h3_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "transport/wt/udp_receive.hpp"
#include "transport/wt/varint.hpp"


namespace bvtime_sync::transport::wt {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Keep-alive: the engine's monitoring interval can be 60 s, longer than most
// servers' idle timeouts, so the connection sends a PING every 10 s, or every
// half of the server's idle timeout when that is shorter.
constexpr std::uint64_t kKeepAliveNs = 10'000'000'000;
// Replies waiting to be read; older ones are dropped beyond this.
constexpr std::size_t kMaxQueuedDatagrams = 4096;
constexpr std::size_t kMaxResponseBody = 1024 * 1024;
// Larger than the biggest UDP payload over IPv4 (65,507 bytes), so a datagram is not cut short.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// Refused packets kept for another try; older ones count as lost for good.
constexpr std::size_t kMaxRefusedPackets = 16;
constexpr std::string_view kLogTarget = "bvtime_sync::sync";

// Accepts exactly three digits: "200" gives 200, while "20x" stops the parser before the end of
// the text and gives nothing, as does a missing field.
std::optional<unsigned> parse_status(const HeaderFields& fields) {
    const std::string* text = find_field(fields, ":status");
    if (text == nullptr || text->size() != 3) return std::nullopt;
    unsigned status = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), status);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return status;
}

// Values past the clock's range, such as the largest uint64, become its maximum. Cast directly,
// they would turn negative and make the timer fire at once.
H3Client::Clock::time_point steady_from_ns(std::uint64_t ns) {
    if (ns >= static_cast<std::uint64_t>(H3Client::Clock::time_point::max().time_since_epoch().count())) {
        return H3Client::Clock::time_point::max();
    }
    return H3Client::Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

}  // namespace

// connect uses shared_from_this and weak_from_this, so the client must be owned by a shared_ptr
// from the start.
std::shared_ptr<H3Client> H3Client::create(asio::any_io_executor strand, UdpSender sender) {
    return std::shared_ptr<H3Client>(new H3Client(std::move(strand), std::move(sender)));
}

H3Client::H3Client(asio::any_io_executor strand, UdpSender sender)
    : strand_(strand),
      socket_(strand),
      quic_timer_(strand),
      waiter_(strand),
      sender_(sender ? std::move(sender) : UdpSender(send_udp)) {}

H3Client::~H3Client() = default;

// Returns nothing once ready() holds, otherwise the reason for giving up. ready() is tested first,
// so a result that arrives together with the deadline or the end of the connection still counts as
// success. Checking before each wait also means that a wake sent earlier is not missed.
template <class Ready>
asio::awaitable<std::optional<std::string>> H3Client::wait_until(Ready ready, Clock::time_point deadline) {
    for (;;) {
        if (ready()) co_return std::nullopt;
        if (end_reason_) co_return *end_reason_;
        if (Clock::now() >= deadline) co_return std::string("connect timeout");
        waiter_.expires_at(deadline);
        boost::system::error_code ec;
        co_await waiter_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The wait's error code cannot tell a wake from a cancelled caller, since both abort the
        // timer, so the cancellation state is asked instead.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::string("cancelled");
    }
}

asio::awaitable<common::Status> H3Client::connect(std::string url_text, TlsClientConfig tls,
                                                  Clock::time_point deadline, bool require_datagrams) {
    auto parsed = parse_https_url(url_text);
    if (!parsed) co_return std::move(parsed).error();
    url_ = std::move(parsed).value();
    if (!tls.credentials) co_return common::Error("endpoint: no TLS credentials");

    // The lookup runs on the resolver's own thread and cannot be cut short:
    // the connect stops waiting for it at the deadline (or when its caller
    // gives up), and the lookup ends on its own with the state it owns.
    const std::string host = url_.host;
    auto resolution = std::make_shared<Resolution>(strand_);
    resolution->resolver.async_resolve(
        host, std::to_string(url_.port),
        [resolution, client = weak_from_this()](boost::system::error_code ec, udp::resolver::results_type found) {
            resolution->outcome.emplace(ec, std::move(found));
            if (const auto self = client.lock()) self->wake();
        });
    const auto resolved = [&resolution] { return resolution->outcome.has_value(); };
    std::optional<std::string> failure = co_await wait_until(resolved, deadline);
    if (failure) {
        resolution->resolver.cancel();
        co_return common::Error(*failure);
    }
    boost::system::error_code ec = resolution->outcome->first;
    if (ec) co_return common::Error(fmt::format("cannot resolve {}: {}", host, ec.message()));
    const udp::resolver::results_type& found = resolution->outcome->second;
    if (found.empty()) co_return common::Error(fmt::format("cannot resolve {}: no address", host));
    const udp::endpoint remote = found.begin()->endpoint();

    // Each step runs only if the one before it succeeded. Port 0 lets the system pick a local
    // port. Connecting the UDP socket limits it to packets from this peer and lets the system
    // report a refused port, which read_loop handles. Non-blocking mode matters because read_loop
    // reads until the socket is empty, and a blocking read would stall the strand.
    socket_.open(remote.protocol(), ec);
    if (!ec) socket_.bind(udp::endpoint(remote.protocol(), 0), ec);
    if (!ec) socket_.connect(remote, ec);
    if (!ec) socket_.non_blocking(true, ec);
    // Replies are stamped by the kernel on arrival when it can; else when read.
    if (!ec) (void)enable_receive_timestamps(socket_.native_handle());
    if (ec) co_return common::Error(fmt::format("endpoint: {}", ec.message()));
    // Read after the connect, because until then the local address is still the unspecified one
    // from the bind.
    const udp::endpoint local = socket_.local_endpoint(ec);
    if (ec) co_return common::Error(fmt::format("endpoint: {}", ec.message()));

    UdpPath path;
    std::memcpy(&path.local, local.data(), local.size());
    path.local_len = static_cast<socklen_t>(local.size());
    std::memcpy(&path.remote, remote.data(), remote.size());
    path.remote_len = static_cast<socklen_t>(remote.size());
    ClientTls client_tls{tls.credentials.get(), url_.host, tls.verify_server, tls.alpn};
    auto quic = QuicConnection::client(path, client_tls, QuicLimits{}, *this);
    if (!quic) co_return std::move(quic).error();
    quic_ = std::move(quic).value();

    // Each loop owns a pointer to the client, so the client lives until close() sets closed_ and
    // wakes both loops by closing the socket and cancelling the timer.
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, timer_loop(shared_from_this()), asio::detached);
    // Sends the first handshake packets and arms the QUIC timer; without it neither loop would
    // have anything to react to.
    after_io();

    auto handshake_done = [this] { return quic_->handshake_completed(); };
    failure = co_await wait_until(handshake_done, deadline);
    if (failure) co_return common::Error(*failure);
    // The peer's limits arrive during the handshake, so they can be judged only now; a limit of 0
    // means that datagrams are not supported.
    if (require_datagrams && quic_->peer_max_datagram_frame_size() == 0) {
        co_return common::Error("the server does not accept QUIC datagrams");
    }
    std::uint64_t keep_alive = kKeepAliveNs;
    // An idle timeout of 8 s gives a PING every 4 s, while 30 s keeps the default of 10 s. Zero
    // means the peer set no timeout, and halving it would give an interval of zero, so it is
    // skipped.
    if (const std::uint64_t idle = quic_->peer_idle_timeout_ns(); idle > 0)
        keep_alive = std::min(keep_alive, idle / 2);
    quic_->set_keep_alive(keep_alive);

    // HTTP/3 wants the stream type first and SETTINGS as the first frame on the control stream.
    // The stream is left open, since closing it is a connection error in the protocol.
    auto control = quic_->open_uni_stream();
    if (!control) co_return std::move(control).error();
    std::string control_bytes;
    append_varint(control_bytes, kStreamControl);
    control_bytes += encode_settings_frame(webtransport_settings());
    quic_->queue_stream(*control, control_bytes);
    after_io();

    auto settings_received = [this] { return peer_settings_.has_value(); };
    failure = co_await wait_until(settings_received, deadline);
    if (failure) co_return common::Error(*failure);
    co_return common::ok();
}

// Opens a request stream and sends its HEADERS frame; fin says that no body follows. connect must
// have set up quic_ before. If the flush ends the connection, the id is still returned, and the
// caller's wait_until then reports the reason.
common::Result<std::int64_t> H3Client::start_request(const HeaderFields& fields, bool fin) {
    if (end_reason_) return common::Error(*end_reason_);
    auto id = quic_->open_bidi_stream();
    if (!id) return id;
    auto frame = qpack_.headers_frame(*id, fields);
    if (!frame) return std::move(frame).error();
    quic_->queue_stream(*id, *frame, fin);
    // Creates the entry that on_request_data looks up; data for a stream without one is ignored.
    requests_[*id];
    after_io();
    return id;
}

asio::awaitable<common::Status> H3Client::open_webtransport(Clock::time_point deadline) {
    if (!peer_settings_) co_return common::Error("not connected");
    if (auto missing = missing_webtransport_support(*peer_settings_)) co_return common::Error(*missing);
    const HeaderFields fields{
        {":method", "CONNECT"}, {":protocol", "webtransport"},
        {":scheme", "https"},   {":authority", url_.authority},
        {":path", url_.path},   {"sec-webtransport-http3-draft02", "1"},
    };
    // The CONNECT stream is sent without fin because it stays open for as long as the session
    // does.
    auto id = start_request(fields, false);
    if (!id) co_return std::move(id).error();
    const std::int64_t stream_id = *id;
    // Set before the coroutine first suspends, so on_request_data already knows the session stream
    // when the response is read.
    session_stream_ = stream_id;
    auto answered = [this, stream_id] {
        const Request& request = requests_[stream_id];
        return request.headers_done || request.failure.has_value();
    };
    const std::optional<std::string> failure = co_await wait_until(answered, deadline);
    if (failure) co_return common::Error(*failure);
    const Request& request = requests_[stream_id];
    if (request.failure) co_return common::Error(*request.failure);
    // Informational responses were skipped in on_request_data, so this is the final status.
    const unsigned status = request.response->status;
    if (status < 200 || status > 299) {
        co_return common::Error(
            fmt::format("the server refused the WebTransport session with status {}", status));
    }
    session_open_ = true;
    co_return common::ok();
}

// Waits for the end of the stream and not just for the headers, so the body is complete. The
// response is moved out of its request entry, which stays in requests_.
asio::awaitable<common::Result<H3Client::Response>> H3Client::get(Clock::time_point deadline) {
    const HeaderFields fields{
        {":method", "GET"},
        {":scheme", "https"},
        {":authority", url_.authority},
        {":path", url_.path},
    };
    auto id = start_request(fields, true);
    if (!id) co_return std::move(id).error();
    const std::int64_t stream_id = *id;
    auto finished = [this, stream_id] {
        const Request& request = requests_[stream_id];
        return request.finished || request.failure.has_value();
    };
    const std::optional<std::string> failure = co_await wait_until(finished, deadline);
    if (failure) co_return common::Error(*failure);
    Request& request = requests_[stream_id];
    if (request.failure) co_return common::Error(*request.failure);
    co_return std::move(*request.response);
}

common::Result<bool> H3Client::send_datagram(std::span<const std::uint8_t> payload) {
    if (end_reason_) return common::Error(*end_reason_);
    if (!session_open_) return common::Error("no WebTransport session");
    std::string framed;
    // A datagram starts with its session's stream id divided by four, as client request streams
    // are numbered 0, 4, 8 and so on: stream 4 is written as 1. on_datagram makes the same
    // division to match replies.
    append_varint(framed, static_cast<std::uint64_t>(*session_stream_) / 4);
    framed.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto send = [this](std::span<const std::uint8_t> packet) { send_packet(packet); };
    common::Result<bool> sent = quic_->send_datagram(as_bytes(framed), send, quic_clock_ns());
    after_io();
    if (!sent) return sent;
    // The send callback or the flush may have ended the connection even though the QUIC layer
    // returned a result, so the reason is checked again before that result is passed on.
    if (end_reason_) return common::Error(*end_reason_);
    return sent;
}

// Returns the next queued reply, or why there is none. The queue is looked at first, so replies
// that came in before the session ended or the deadline passed are still handed out, one per call.
// With until_send_ready, the wait also ends after the next after_io that leaves the connection
// open; an earlier one does not count, because send_ready_ is cleared on entry.
asio::awaitable<H3Client::NextDatagram> H3Client::next_datagram(Clock::time_point deadline,
                                                               bool until_send_ready) {
    send_ready_ = false;
    send_wanted_ = until_send_ready;
    // Clears the flag on each way out of the coroutine. Left set, it would make later after_io
    // calls wake waiters that did not ask for it.
    struct StopWanting {
        bool& wanted;
        ~StopWanting() { wanted = false; }
    } stop_wanting{send_wanted_};
    for (;;) {
        if (!datagrams_.empty()) {
            Datagram next = std::move(datagrams_.front());
            datagrams_.pop_front();
            co_return next;
        }
        if (end_reason_) co_return SessionEnded{*end_reason_};
        if (send_ready_) co_return SendReady{};
        if (Clock::now() >= deadline) co_return TimedOut{};
        waiter_.expires_at(deadline);
        boost::system::error_code ec;
        co_await waiter_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A caller that gives up on the round ends the wait like its deadline.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return TimedOut{};
    }
}

// Empties the queue only; a late reply still in the socket is queued when it is read.
void H3Client::drop_received() {
    datagrams_.clear();
}

// The two lowest bits of a QUIC stream id tell who opened it and whether it is one-way: 3, 7 and
// 11 are one-way streams from the server, 0, 4 and 8 are our requests. Data may come in pieces of
// any size, so it is gathered in a reader per stream, and fin is stored before the handlers run
// because they act on it.
void H3Client::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
    const bool server_uni = (stream_id & 0x3) == 0x3;
    const bool client_bidi = (stream_id & 0x3) == 0x0;
    // Streams the server opens towards us carry nothing we use.
    if (!server_uni && !client_bidi) return;
    IncomingStream& stream = incoming_[stream_id];
    stream.reader.append(data);
    if (fin) stream.fin = true;
    if (server_uni) {
        // The type is read once per stream. If its varint is still incomplete, nothing is consumed
        // as a frame and the next piece tries again.
        if (!stream.uni_type) {
            stream.uni_type = stream.reader.take_varint();
            if (!stream.uni_type) return;
        }
        if (*stream.uni_type == kStreamControl) {
            on_control_data(stream);
        } else {
            // QPACK streams (no dynamic table, nothing to read), WebTransport
            // streams and unknown types: their bytes are not needed.
            stream.reader = TlvReader{};
        }
    } else if (client_bidi) {
        on_request_data(stream_id, stream);
    }
}

// Takes whole frames off the server's control stream; a partial one waits for more data. The first
// must be SETTINGS, which releases the second wait in connect, and later frames are read and
// dropped. A violation here ends the whole connection, not just one request.
void H3Client::on_control_data(IncomingStream& stream) {
    for (;;) {
        auto unit = stream.reader.next();
        if (!unit) return end(fmt::format("malformed HTTP/3 control stream: {}", unit.error().message()));
        if (!*unit) break;
        const Tlv& frame = **unit;
        if (!peer_settings_) {
            if (frame.type != kFrameSettings)
                return end("the server's HTTP/3 control stream does not start with SETTINGS");
            auto settings = decode_settings_payload(frame.payload);
            if (!settings)
                return end(fmt::format("malformed HTTP/3 SETTINGS: {}", settings.error().message()));
            peer_settings_ = std::move(settings).value();
            wake();
        }
    }
    if (stream.fin) end("the server closed its HTTP/3 control stream");
}

// Feeds response frames into the matching request. A malformed response fails that request alone
// and leaves the connection up. For the session stream, everything after the final headers goes to
// on_session_frames instead.
void H3Client::on_request_data(std::int64_t stream_id, IncomingStream& stream) {
    const auto found = requests_.find(stream_id);
    if (found == requests_.end()) return;
    Request& request = found->second;
    const bool is_session = session_stream_ == stream_id;
    if (is_session && request.headers_done) return on_session_frames(stream);
    for (;;) {
        auto unit = stream.reader.next();
        if (!unit) {
            request.failure = fmt::format("malformed HTTP/3 response: {}", unit.error().message());
            return wake();
        }
        if (!*unit) break;
        const Tlv& frame = **unit;
        // Only the first final HEADERS frame is used: trailers, DATA before the headers and
        // unknown frame types match neither branch and are skipped.
        if (frame.type == kFrameHeaders && !request.headers_done) {
            auto fields = qpack_.decode(stream_id, frame.payload);
            if (!fields) {
                request.failure = fmt::format("malformed HTTP/3 response: {}", fields.error().message());
                return wake();
            }
            const auto status = parse_status(*fields);
            if (!status) {
                request.failure = "malformed HTTP/3 response: no valid :status";
                return wake();
            }
            // A 103, for example, leaves headers_done false, so the loop goes on to the final
            // response.
            if (*status < 200) continue;  // informational
            request.response = Response{*status, std::move(fields).value(), {}};
            request.headers_done = true;
            wake();
            // A WebTransport session stream carries capsules after its headers.
            if (is_session) return on_session_frames(stream);
        } else if (frame.type == kFrameData && request.headers_done) {
            // Checked before appending, so the stored body stays within the limit: 1,000,000 bytes
            // held plus a frame of 50,000 exceeds 1,048,576 and fails the request.
            if (request.response->body.size() + frame.payload.size() > kMaxResponseBody) {
                request.failure = "HTTP/3 response body too large";
                return wake();
            }
            request.response->body += frame.payload;
        }
    }
    if (stream.fin) {
        if (!request.headers_done) {
            request.failure = "the server ended the request without a response";
        } else {
            request.finished = true;
        }
        wake();
    }
}

// DATA payloads are joined in session_capsules_ before they are parsed, because capsules need not
// line up with frames: one may span several frames, or several may share one.
void H3Client::on_session_frames(IncomingStream& stream) {
    for (;;) {
        auto unit = stream.reader.next();
        if (!unit) return end(fmt::format("malformed HTTP/3 frame on the WebTransport session: {}",
                                          unit.error().message()));
        if (!*unit) break;
        // Frames of other (unknown or reserved) types carry nothing for us.
        if ((**unit).type == kFrameData) session_capsules_.append(as_bytes((**unit).payload));
    }
    on_session_capsules();
    if (stream.fin && !end_reason_) end("the server ended the WebTransport session");
}

void H3Client::on_session_capsules() {
    for (;;) {
        auto unit = session_capsules_.next();
        if (!unit) return end(fmt::format("malformed WebTransport capsule: {}", unit.error().message()));
        if (!*unit) break;
        const Tlv& capsule = **unit;
        if (capsule.type == kCapsuleCloseSession) {
            // The payload is a 32-bit big-endian code followed by the message. Bytes 00 00 01 02
            // and then "bye" give code 258 and reason "bye". A payload shorter than four bytes
            // yields a code from the bytes present, and an empty one gives 0.
            std::uint32_t code = 0;
            for (std::size_t i = 0; i < 4 && i < capsule.payload.size(); ++i) {
                code = (code << 8) | static_cast<std::uint8_t>(capsule.payload[i]);
            }
            const std::string message =
                capsule.payload.size() > 4 ? capsule.payload.substr(4) : std::string();
            common::log::info(kLogTarget, "WebTransport session closed by the server: code {}, reason {:?}",
                              code, message);
            return end(fmt::format("the server closed the WebTransport session (code {}{}{})", code,
                                   message.empty() ? "" : ": ", message));
        }
    }
}

// What a reset means depends on the stream. On an open session it ends the connection; on a
// request it fails that request, unless the response was already complete; on the server's control
// stream it ends the connection too. Before the session is open, its stream counts as a plain
// request, so open_webtransport gets the failure.
void H3Client::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) {
    if (session_stream_ == stream_id && session_open_) {
        return end(fmt::format("the server reset the WebTransport session (code 0x{:x})", app_error_code));
    }
    if (const auto found = requests_.find(stream_id); found != requests_.end()) {
        if (!found->second.finished) {
            found->second.failure = fmt::format("the server reset the request (code 0x{:x})", app_error_code);
            wake();
        }
        return;
    }
    if (const auto found = incoming_.find(stream_id);
        found != incoming_.end() && found->second.uni_type == kStreamControl) {
        end("the server closed its HTTP/3 control stream");
    }
}

// Keeps only datagrams that carry the id of our open session, without that prefix. One that
// arrives before open_webtransport has set session_open_ is dropped.
void H3Client::on_datagram(std::span<const std::uint8_t> payload) {
    const auto prefix = decode_varint(payload);
    if (end_reason_ || !prefix || !session_open_ ||
        prefix->value != static_cast<std::uint64_t>(*session_stream_) / 4)
        return;
    if (datagrams_.size() >= kMaxQueuedDatagrams) datagrams_.pop_front();
    const auto body = payload.subspan(prefix->length);
    datagrams_.push_back(Datagram{std::string(reinterpret_cast<const char*>(body.data()), body.size()),
                                  last_read_realtime_ns_});
    wake();
}

asio::awaitable<void> H3Client::read_loop(std::shared_ptr<H3Client> /*keeps this alive*/) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    while (!closed_) {
        boost::system::error_code ec;
        co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (closed_ || ec == asio::error::operation_aborted) break;
        // Everything queued is read before answering, so one flush serves a
        // burst of replies.
        for (;;) {
            ReceivedDatagram received;
            const std::error_code error = receive_datagram(socket_.native_handle(), buffer, received);
            if (error == std::errc::resource_unavailable_try_again ||
                error == std::errc::operation_would_block)
                break;
            if (error) {
                end(error == std::errc::connection_refused
                        ? std::string("connection refused")
                        : fmt::format("receive failed: {}", error.message()));
                break;
            }
            // Stored before the packet is processed, because on_datagram copies it as the arrival
            // time of the replies it queues.
            last_read_realtime_ns_ = received.realtime_ns;
            common::Status status = quic_->read_packet(
                std::span<const std::uint8_t>(buffer.data(), received.size), quic_clock_ns());
            if (!status) {
                end(status.error().message());
                break;
            }
        }
        after_io();
    }
}

// after_io moves the timer's expiry, which aborts the wait in progress; the loop then simply waits
// again for the new time.
asio::awaitable<void> H3Client::timer_loop(std::shared_ptr<H3Client> /*keeps this alive*/) {
    while (!closed_) {
        boost::system::error_code ec;
        co_await quic_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) break;
        if (ec) continue;  // re-armed
        const std::uint64_t now = quic_clock_ns();
        // The expiry may have moved later by the time this runs, so it is compared with the clock
        // again before the QUIC connection is told.
        if (now >= quic_->expiry_ns()) {
            common::Status status = quic_->handle_expiry(now);
            if (!status) end(status.error().message());
        }
        after_io();
    }
}

// Must follow each step that may give the QUIC connection something to send or change its expiry.
// Refused packets go first, ahead of newer ones. Closing happens here, after the callbacks have
// returned, so the socket is not closed in the middle of a flush or read. The timer is set last
// because flushing can change the expiry.
void H3Client::after_io() {
    if (closed_) return;
    resend_refused();
    if (!end_reason_) {
        auto send = [this](std::span<const std::uint8_t> packet) { send_packet(packet); };
        common::Status status = quic_->flush(send, quic_clock_ns());
        if (!status) end(status.error().message());
    }
    if (end_reason_) return close();
    quic_timer_.expires_at(steady_from_ns(quic_->expiry_ns()));
    if (send_wanted_) {
        send_ready_ = true;
        wake();
    }
}

// Called by the QUIC connection while it writes, so a hard error is only recorded through end(). A
// transient one keeps a copy of the packet for resend_refused; a seventeenth waiting packet pushes
// out the oldest.
void H3Client::send_packet(std::span<const std::uint8_t> packet) {
    const std::error_code error = sender_(socket_.native_handle(), packet);
    if (!error) return;
    if (!is_transient_send_error(error)) return end(fmt::format("send failed: {}", error.message()));
    // The packet is lost for now; it is tried again at the next write
    // opportunity, and QUIC's loss recovery covers it if that fails too.
    ++refused_sends_;
    common::log::debug(kLogTarget, "WebTransport send refused ({}); {} refused so far", error.message(),
                       refused_sends_);
    if (refused_packets_.size() >= kMaxRefusedPackets) refused_packets_.pop_front();
    refused_packets_.emplace_back(reinterpret_cast<const char*>(packet.data()), packet.size());
}

void H3Client::resend_refused() {
    while (!refused_packets_.empty() && !end_reason_) {
        const std::string packet = std::move(refused_packets_.front());
        refused_packets_.pop_front();
        const std::error_code error = sender_(socket_.native_handle(), as_bytes(packet));
        if (!error) continue;
        if (!is_transient_send_error(error)) return end(fmt::format("send failed: {}", error.message()));
        ++refused_sends_;
        // Goes back to the front to keep the order, and the loop stops, since the next packet
        // would most likely be refused as well. The next after_io tries again.
        refused_packets_.push_front(packet);
        return;
    }
}

// The first reason wins, so errors that merely follow from it do not hide the cause. The socket
// stays open until after_io or close() runs.
void H3Client::end(std::string reason) {
    if (!end_reason_) end_reason_ = std::move(reason);
    wake();
}

// Harmless when nobody waits or the condition is not met yet, because waiting coroutines check
// their state again after each wake.
void H3Client::wake() {
    waiter_.cancel();
}

// Runs its steps once; later calls return at once. closed_ is set first so that both loops stop
// when the socket and timer wake them. The closing packet is sent once, past the retry queue, and
// its result is ignored. If no error came before, a default reason is stored, so waiting and later
// calls fail with a message.
void H3Client::close() {
    if (closed_) return;
    closed_ = true;
    if (quic_ && socket_.is_open()) {
        const std::string packet = quic_->close_packet(kH3NoError, "", quic_clock_ns());
        if (!packet.empty()) (void)sender_(socket_.native_handle(), as_bytes(packet));
    }
    boost::system::error_code ec;
    socket_.close(ec);
    quic_timer_.cancel();
    if (!end_reason_) end_reason_ = "the connection was closed";
    wake();
}

}  // namespace bvtime_sync::transport::wt
