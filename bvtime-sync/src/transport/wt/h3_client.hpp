#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bvtime_sync/transport/tls_config.hpp"
#include "bvtime_sync/transport/udp_sender.hpp"
#include "common/result.hpp"
#include "transport/wt/h3_frames.hpp"
#include "transport/wt/https_url.hpp"
#include "transport/wt/qpack_fields.hpp"
#include "transport/wt/quic_connection.hpp"

namespace bvtime_sync::transport::wt {

// One HTTP/3 connection from the client side, over our QUIC connection, that
// can open one WebTransport session (extended CONNECT) and exchange its
// datagrams, or make plain requests. It lives on one strand: every member is
// called there. Two background tasks (socket reader, QUIC timer) keep the
// connection alive until close(); they hold the object.
class H3Client : public QuicEvents, public std::enable_shared_from_this<H3Client> {
public:
    using Clock = std::chrono::steady_clock;

    struct Response {
        unsigned status = 0;
        HeaderFields fields;
        std::string body;
    };

    struct Datagram {
        std::string payload;
        std::int64_t received_realtime_ns;  // read when the socket read returned
    };
    struct TimedOut {};
    struct SessionEnded {
        std::string reason;
    };
    // The connection may take a datagram it held back before.
    struct SendReady {};
    using NextDatagram = std::variant<Datagram, TimedOut, SessionEnded, SendReady>;

    // `strand` must be a strand (or a single-threaded executor); every
    // packet goes out through `sender`.
    static std::shared_ptr<H3Client> create(boost::asio::any_io_executor strand, UdpSender sender = send_udp);
    ~H3Client() override;

    // Resolves, opens the socket, runs the QUIC handshake (ALPN h3), checks
    // that the peer accepts datagrams when asked to, sends our SETTINGS and
    // waits for the server's. Fails with a text; "connect timeout" at the
    // deadline.
    boost::asio::awaitable<common::Status> connect(std::string url, TlsClientConfig tls,
                                                   Clock::time_point deadline, bool require_datagrams);
    // Opens the WebTransport session on the connected URL and waits for a 2xx.
    boost::asio::awaitable<common::Status> open_webtransport(Clock::time_point deadline);
    // One GET of the connected URL's path; the whole response.
    boost::asio::awaitable<common::Result<Response>> get(Clock::time_point deadline);

    // Sends one datagram on the session, prefixed with its quarter stream id:
    // true when it went out, false when congestion control or pacing holds it
    // back for now (nothing is queued; try again at SendReady).
    common::Result<bool> send_datagram(std::span<const std::uint8_t> payload);
    // The next datagram of the session, waiting at most until the deadline;
    // with `until_send_ready`, also SendReady at the next write opportunity.
    boost::asio::awaitable<NextDatagram> next_datagram(Clock::time_point deadline,
                                                       bool until_send_ready = false);
    // Discards the datagrams already received.
    void drop_received();

    [[nodiscard]] bool ended() const { return end_reason_.has_value(); }
    // Packets the kernel refused and that were counted as lost.
    [[nodiscard]] std::uint64_t refused_sends() const { return refused_sends_; }
    [[nodiscard]] const HttpsUrl& url() const { return url_; }

    // Closes the connection (CONNECTION_CLOSE, then the socket) and ends the
    // background tasks. Safe to call more than once.
    void close();

private:
    struct IncomingStream {
        TlvReader reader;
        std::optional<std::uint64_t> uni_type;
        bool fin = false;
    };
    // One name lookup, shared by the connect that waits for it and the
    // lookup's own completion, which may come after the connect has ended.
    struct Resolution {
        explicit Resolution(const boost::asio::any_io_executor& strand) : resolver(strand) {}
        boost::asio::ip::udp::resolver resolver;
        std::optional<std::pair<boost::system::error_code, boost::asio::ip::udp::resolver::results_type>> outcome;
    };
    struct Request {
        std::optional<Response> response;
        bool headers_done = false;
        bool finished = false;
        std::optional<std::string> failure;
    };

    H3Client(boost::asio::any_io_executor strand, UdpSender sender);

    // QuicEvents
    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) override;
    void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) override;
    void on_datagram(std::span<const std::uint8_t> payload) override;

    void on_control_data(IncomingStream& stream);
    void on_request_data(std::int64_t stream_id, IncomingStream& stream);
    // The session's capsules, carried in the payload of its DATA frames.
    void on_session_frames(IncomingStream& stream);
    void on_session_capsules();
    // Sends the packets the kernel refused before, oldest first.
    void resend_refused();

    boost::asio::awaitable<void> read_loop(std::shared_ptr<H3Client> self);
    boost::asio::awaitable<void> timer_loop(std::shared_ptr<H3Client> self);
    // Flushes what QUIC has to send and re-arms its timer; ends the
    // connection on a failure.
    void after_io();
    void send_packet(std::span<const std::uint8_t> packet);
    // Ends the connection (or the session) for a reason; wakes the waiter.
    void end(std::string reason);
    void wake();
    // Waits until `ready` holds, the connection ends, the deadline passes or
    // the caller is cancelled: none when ready, else the failure text.
    template <class Ready>
    boost::asio::awaitable<std::optional<std::string>> wait_until(Ready ready, Clock::time_point deadline);
    // Opens a request stream and queues its HEADERS.
    common::Result<std::int64_t> start_request(const HeaderFields& fields, bool fin);

    boost::asio::any_io_executor strand_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer quic_timer_;
    boost::asio::steady_timer waiter_;
    std::unique_ptr<QuicConnection> quic_;
    QpackCodec qpack_;
    HttpsUrl url_;

    std::map<std::int64_t, IncomingStream> incoming_;
    std::map<std::int64_t, Request> requests_;
    std::optional<Settings> peer_settings_;
    std::optional<std::int64_t> session_stream_;
    bool session_open_ = false;
    std::deque<Datagram> datagrams_;
    TlvReader session_capsules_;
    UdpSender sender_;
    std::deque<std::string> refused_packets_;
    std::uint64_t refused_sends_ = 0;
    bool send_wanted_ = false;
    bool send_ready_ = false;
    std::int64_t last_read_realtime_ns_ = 0;
    std::optional<std::string> end_reason_;
    bool closed_ = false;
};

}  // namespace bvtime_sync::transport::wt
