/*
 * Runs ping rounds over a WebTransport session, with one HTTP/3 client per connection. Connecting
 * builds the TLS settings, creates a strand and opens the session there; ping rounds and closing
 * run on that same strand, so they don't touch the client at the same time. A round sends its
 * burst as the connection takes it, matches replies by the echoed T1 and sorts the rest into
 * failed or timed out. Closing takes the client away, after which further rounds report closed.
 */
#include "bvtime_sync/transport/native_wt.hpp"

#include <unordered_set>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "bvtime_protocol/ping.hpp"
#include "bvtime_sync/transport/tls_config.hpp"
#include "common/log.hpp"
#include "transport/run_on_strand.hpp"
#include "transport/wt/h3_client.hpp"

namespace bvtime_sync {

namespace asio = boost::asio;
using transport::wt::H3Client;

namespace {

constexpr std::string_view kLogTarget = "bvtime_sync::sync";

// Runs on the connection's strand; closes the client on every way out
// but success, cancellation included.
asio::awaitable<std::optional<std::string>> open_session(std::shared_ptr<H3Client> client, std::string url,
                                                         TlsClientConfig tls,
                                                         H3Client::Clock::time_point deadline) {
    // The destructor also runs when an exception leaves the coroutine, so a half-open session
    // isn't left behind by an early return or a throw.
    struct CloseUnlessKept {
        std::shared_ptr<H3Client> client;
        bool keep = false;
        ~CloseUnlessKept() {
            if (!keep) client->close();
        }
    } guard{client};
    common::Status connected = co_await client->connect(std::move(url), std::move(tls), deadline, true);
    if (!connected) co_return connected.error().message();
    common::Status opened = co_await client->open_webtransport(deadline);
    if (!opened) co_return opened.error().message();
    // Set only after both steps succeed; from here the caller is responsible for closing.
    guard.keep = true;
    co_return std::nullopt;
}

asio::awaitable<PingRoundResult> run_pings(std::shared_ptr<H3Client> client,
                                           std::shared_ptr<const platform::TimeSource> time,
                                           std::uint64_t count, std::chrono::nanoseconds timeout) {
    // The kernel's receive stamps are the operating system's realtime clock:
    // they stand for T4 only when that is the clock pings are stamped with.
    const bool kernel_stamps_match = time == platform::system_time_source();
    PingRoundResult result;
    std::unordered_set<std::int64_t> outstanding;
    // The lowest value, so that the first ping keeps its clock reading. After that, readings of
    // 100, 100 and 100 are sent as 100, 101 and 102.
    std::int64_t previous_t1 = INT64_MIN;
    std::uint64_t unsent = count;
    std::size_t sent = 0;
    // Sends as many pings as the connection takes now, each stamped as it
    // goes out; the rest wait for the next write opportunity.
    auto send_what_fits = [&] {
        while (unsent > 0) {
            std::int64_t t1 = time->realtime_ns();
            // Two pings of one burst never share a T1 (a clock that has not
            // advanced gives the next nanosecond), so each reply matches one ping.
            if (t1 <= previous_t1 && previous_t1 < INT64_MAX) t1 = previous_t1 + 1;
            const bvtime_protocol::Request request = bvtime_protocol::encode_request(t1);
            const common::Result<bool> went = client->send_datagram(request);
            // An error ends sending for the whole round: the pings not yet sent fail together,
            // while those already out can still be answered.
            if (!went) {
                result.failed += unsent;
                unsent = 0;
                return;
            }
            // Not taken now, so nothing is recorded; the ping stays unsent and gets a fresh T1 on
            // the next try.
            if (!*went) return;
            previous_t1 = t1;
            outstanding.insert(t1);
            --unsent;
            ++sent;
        }
    };
    send_what_fits();
    // Starts after the first burst has been handed over, so the time spent sending it doesn't
    // shorten the wait for replies.
    const auto deadline = H3Client::Clock::now() + timeout;
    std::size_t taken = 0;
    // Goes on while pings wait to be sent or sent ones wait for a reply; if the first burst failed
    // outright, both are zero and the loop is skipped.
    while (unsent > 0 || taken < sent) {
        // Checked on each pass, so a steady flow of datagrams that match nothing can't hold the
        // round past its deadline.
        if (H3Client::Clock::now() >= deadline) {
            result.timed_out += outstanding.size();
            result.failed += unsent;
            break;
        }
        // The flag is true only while pings are unsent, the one case where SendReady has work to
        // do.
        H3Client::NextDatagram next = co_await client->next_datagram(deadline, unsent > 0);
        if (std::holds_alternative<H3Client::SendReady>(next)) {
            send_what_fits();
            continue;
        }
        if (std::holds_alternative<H3Client::TimedOut>(next)) {
            result.timed_out += outstanding.size();
            result.failed += unsent;
            break;
        }
        // No reply can follow the end of the session, so pings still out count as failed and not
        // as timed out.
        if (std::holds_alternative<H3Client::SessionEnded>(next)) {
            result.failed += outstanding.size() + unsent;
            break;
        }
        const auto& datagram = std::get<H3Client::Datagram>(next);
        const auto reply = bvtime_protocol::decode_response(
            {reinterpret_cast<const std::uint8_t*>(datagram.payload.data()), datagram.payload.size()});
        // Without a readable T1 the reply can't be tied to a ping, yet it counts as taken: with
        // three sent, two matches and one such reply end the round without waiting for the
        // deadline.
        if (!reply) {
            ++result.failed;
            ++taken;
            continue;
        }
        // Late replies of an earlier burst and duplicates match nothing here.
        if (outstanding.erase(reply->t1_echo) == 1) {
            const std::int64_t t4 = kernel_stamps_match ? datagram.received_realtime_ns : time->realtime_ns();
            result.exchanges.push_back(RawExchange::from_reply(*reply, t4));
            ++taken;
        }
    }
    // Read after the loop, so a session that ended is reported even if its replies all arrived.
    result.closed = client->ended();
    co_return result;
}

}  // namespace

NativeWebTransport::NativeWebTransport(std::shared_ptr<H3Client> client, asio::any_io_executor strand,
                                       std::shared_ptr<const platform::TimeSource> time)
    : client_(std::move(client)), strand_(std::move(strand)), time_(std::move(time)) {}

NativeWebTransport::NativeWebTransport(NativeWebTransport&&) noexcept = default;

NativeWebTransport& NativeWebTransport::operator=(NativeWebTransport&& other) noexcept {
    if (this != &other) {
        // Must come before the members are replaced, since it posts the old client to the old
        // strand.
        close();
        client_ = std::move(other.client_);
        strand_ = std::move(other.strand_);
        time_ = std::move(other.time_);
    }
    return *this;
}

NativeWebTransport::~NativeWebTransport() {
    close();
}

void NativeWebTransport::close() {
    if (!client_) return;
    // Moving client_ out makes a second close do nothing, and the handler keeps the client alive
    // until the strand gets to it.
    asio::post(strand_, [client = std::move(client_)] { client->close(); });
}

asio::awaitable<common::Result<NativeWebTransport, TransportError>> NativeWebTransport::connect(
    std::string url, bool skip_cert_verify, std::chrono::milliseconds timeout,
    std::shared_ptr<const platform::TimeSource> time, UdpSender sender) {
    if (!time) time = platform::system_time_source();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const asio::any_io_executor strand = asio::make_strand(executor);
    TlsClientConfig tls = skip_cert_verify ? build_accept_any_tls_config() : build_public_roots_tls_config();
    // Tested before a client exists, so this way out has nothing to close.
    if (!tls.credentials)
        co_return TransportError::ConnectionFailed("endpoint: cannot allocate TLS credentials");
    std::shared_ptr<H3Client> client = H3Client::create(strand, std::move(sender));
    // One deadline covers both the connection and the opening of the session.
    const auto deadline = H3Client::Clock::now() + timeout;
    std::optional<std::string> failure;
    try {
        asio::awaitable<std::optional<std::string>> attempt =
            open_session(client, std::move(url), std::move(tls), deadline);
        failure = co_await transport::run_on_strand(strand, std::move(attempt));
    } catch (const boost::system::system_error& error) {
        // A cancelled attempt comes back as an ordinary connection failure with the text
        // "cancelled", not as an exception.
        failure = error.code() == asio::error::operation_aborted ? std::string("cancelled") : error.what();
    }
    if (failure) co_return TransportError::ConnectionFailed(std::move(*failure));
    co_return NativeWebTransport(std::move(client), strand, std::move(time));
}

asio::awaitable<PingRoundResult> NativeWebTransport::ping_parallel(std::uint64_t count,
                                                                   std::chrono::nanoseconds timeout) {
    if (count == 0) co_return PingRoundResult{};
    if (!client_) {
        PingRoundResult closed;
        closed.failed = count;
        closed.closed = true;
        co_return closed;
    }
    asio::awaitable<PingRoundResult> round = run_pings(client_, time_, count, timeout);
    co_return co_await transport::run_on_strand(strand_, std::move(round));
}

// Unlike close, which posts and returns, this waits until the client's close call has run on the
// strand. client_ is empty afterwards, so the destructor has nothing left to do.
asio::awaitable<void> NativeWebTransport::shut_down() {
    if (!client_) co_return;
    auto closing = [](std::shared_ptr<H3Client> client) -> asio::awaitable<void> {
        client->close();
        co_return;
    };
    co_await transport::run_on_strand(strand_, closing(std::move(client_)));
}

asio::awaitable<common::Result<NativeWebTransport, TransportError>> connect_wt(
    std::string url, bool skip_cert_verify, std::chrono::milliseconds timeout,
    std::shared_ptr<const platform::TimeSource> time) {
    common::log::info(kLogTarget, "Connecting WebTransport to {}", url);
    auto connected =
        co_await NativeWebTransport::connect(std::move(url), skip_cert_verify, timeout, std::move(time));
    if (connected) common::log::info(kLogTarget, "WebTransport connected");
    co_return connected;
}

}  // namespace bvtime_sync
