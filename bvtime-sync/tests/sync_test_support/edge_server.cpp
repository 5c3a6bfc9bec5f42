/*
 * Runs a real WebSocket server on a loopback port so that client code can meet one chosen kind of
 * difficult peer. The constructor binds and listens before it starts the thread, so the URL is
 * usable as soon as the object exists. That thread runs the accept loop and one coroutine per
 * connection, which branches on the behaviour fixed at construction. The connection counts are
 * shared with the test's own thread, so a mutex guards them and a condition variable wakes the
 * waiting calls.
 */
#include "sync_test_support/edge_server.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as the first tuple element instead of being thrown, so a dropped connection is an
// ordinary branch in the coroutines below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Appends the most significant byte first: 0x0102 becomes six zero bytes, then 01 and 02.
void put_be64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Echoes the ping, then appends one clock reading twice and the region: 8 + 8 + 8 + 4 = 28 bytes.
// The caller must pass at least 8 readable bytes; serve() checks the size first.
std::vector<std::uint8_t> reply_to(const std::uint8_t* ping) {
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    std::vector<std::uint8_t> reply(ping, ping + 8);
    put_be64(reply, now);
    put_be64(reply, now);
    reply.insert(reply.end(), {'E', 'D', 'G', 0});
    return reply;
}

}  // namespace

EdgeServer::EdgeServer(Behaviour behaviour) : behaviour_(behaviour), acceptor_(context_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    // Opened separately from bind so that the receive buffer size can be set before the socket
    // listens.
    acceptor_.open(endpoint.protocol());
    if (behaviour_ == Behaviour::StopReading) {
        // Accepted sockets inherit it: the client's sends fill up quickly.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(2048));
    }
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Spawned before the thread starts, because run() returns at once on a context that has no
    // work.
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
}

EdgeServer::~EdgeServer() {
    // Open connections are abandoned, not awaited. The join must finish before the members used by
    // the coroutines are destroyed.
    context_.stop();
    thread_.join();
}

std::string EdgeServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/time";
}

bool EdgeServer::wait_for_client_closes(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return client_closes_ >= count; });
}

bool EdgeServer::wait_for_every_client_to_close(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Without the accepted_ > 0 test, 0 >= 0 would end the wait before any client had connected.
    return changed_.wait_for(lock, timeout, [&] { return accepted_ > 0 && client_closes_ >= accepted_; });
}

int EdgeServer::accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void EdgeServer::note_client_close() {
    std::lock_guard lock(mutex_);
    ++client_closes_;
    changed_.notify_all();
}

asio::awaitable<void> EdgeServer::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
        if (ec) co_return;
        {
            std::lock_guard lock(mutex_);
            // No notify is needed here: one more accepted connection cannot make either wait's
            // condition true.
            ++accepted_;
        }
        asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> EdgeServer::serve(tcp::socket socket) {
    if (behaviour_ == Behaviour::NeverUpgrade) {
        std::array<char, 1024> sink{};
        for (;;) {
            // The bytes are discarded; reading serves to notice the end, and end of stream also
            // arrives as an error.
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
            (void)n;
            if (ec) break;
        }
        note_client_close();
        co_return;
    }
    if (behaviour_ == Behaviour::RefuseUpgrade) {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        auto [read_ec, r] = co_await beast::http::async_read(socket, buffer, request, kAwait);
        (void)r;
        if (read_ec) co_return;
        beast::http::response<beast::http::string_body> response(beast::http::status::forbidden, 11);
        response.body() = "no";
        response.prepare_payload();
        auto [write_ec, w] = co_await beast::http::async_write(socket, response, kAwait);
        (void)write_ec;
        (void)w;
        co_return;
    }

    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [accept_ec] = co_await ws.async_accept(kAwait);
    if (accept_ec) co_return;
    ws.binary(true);
    if (behaviour_ == Behaviour::StopReading) {
        // Holds the connection open without reading until the server ends.
        asio::steady_timer forever(context_, std::chrono::hours(1));
        auto [ec] = co_await forever.async_wait(kAwait);
        (void)ec;
        co_return;
    }

    beast::flat_buffer buffer;
    for (;;) {
        auto [read_ec, n] = co_await ws.async_read(buffer, kAwait);
        (void)n;
        // A close frame and a dropped connection both surface as a read error, so both count as a
        // client close.
        if (read_ec) {
            note_client_close();
            co_return;
        }
        // Messages of any other size get no reply. The buffer is emptied either way, since the
        // next read appends to what is left in it.
        if (buffer.size() != 8) {
            buffer.consume(buffer.size());
            continue;
        }
        const auto reply = reply_to(static_cast<const std::uint8_t*>(buffer.cdata().data()));
        buffer.consume(buffer.size());
        if (behaviour_ == Behaviour::TextBeforeReply) {
            ws.text(true);
            auto [text_ec, t] =
                co_await ws.async_write(asio::buffer(std::string_view("not a reply")), kAwait);
            (void)t;
            // The message type stays set on the stream, so without this the reply itself would go
            // out as text.
            ws.binary(true);
            if (text_ec) co_return;
        } else if (behaviour_ == Behaviour::PingBeforeReply) {
            auto [ping_ec] = co_await ws.async_ping("edge", kAwait);
            if (ping_ec) co_return;
        }
        auto [write_ec, w] = co_await ws.async_write(asio::buffer(reply), kAwait);
        (void)w;
        if (write_ec) co_return;
        if (behaviour_ == Behaviour::CloseAfterFirstReply) {
            auto [close_ec] = co_await ws.async_close(websocket::close_code::going_away, kAwait);
            (void)close_ec;
            co_return;
        }
    }
}

}  // namespace test_support
