/*
 * Opens the listener of the local page and hands accepted connections to tasks of their own. The
 * entry point resolves the bind text off the worker threads, takes the first address that can be
 * listened on, builds the shared server state and spawns the accept loop. The loop gives a new
 * socket its own strand and asks for a slot, then spawns either the serving or the refusing
 * coroutine. The server state is shared, so it lives as long as the loop or a connection still
 * holds it.
 */
#include "bv_gateway_runtime/web/server.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "bv_gateway_runtime/support/executor.hpp"
#include "common/broken_invariant.hpp"
#include "common/log.hpp"
#include "web/connection.hpp"

namespace bv_gateway_runtime::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace beast = boost::beast;
constexpr std::string_view kTarget = "bv_gateway_runtime::web";
constexpr std::chrono::seconds kAcceptRetry{1};

std::string endpoint_text(const tcp::endpoint& endpoint) {
    // Without brackets "::1" and port 9130 would run together as "::1:9130", which reads as
    // another address.
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Failures of one accepted connection, as opposed to the listener's.
bool concerns_one_connection(const boost::system::error_code& error) {
    // The peer gave up or became unreachable; the loop then accepts again at once, without a log
    // line or a pause.
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::connection_refused || error == asio::error::timed_out ||
           error == asio::error::host_unreachable || error == asio::error::network_unreachable;
}

// Blocks during a name lookup, so it belongs on the blocking pool.
common::Result<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port) {
    boost::system::error_code error;
    const auto literal = asio::ip::make_address(host, error);
    if (!error) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
    // A context of its own suffices: the lookup is synchronous and nothing has to run the context.
    asio::io_context context;
    tcp::resolver resolver(context);
    const auto results = resolver.resolve(host, std::to_string(port), error);
    if (error) return common::Error(error.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    return endpoints;
}

// A connection's coroutine, its socket and its stream's timer share one
// strand: the timer's handler closes the socket and must not run beside a read
// or write that another worker thread is starting.
asio::awaitable<void> serve_on_strand(tcp::socket socket, std::shared_ptr<ServerState> server,
                                      std::shared_ptr<ConnectionSlots::Slot> slot) {
    // Read before the socket is moved away. The socket was accepted onto its strand, so this
    // executor is that strand.
    const auto strand = socket.get_executor();
    // Only creates the coroutine; it starts when co_spawn launches it on the strand.
    auto connection = serve_connection(std::move(socket), std::move(server), std::move(slot));
    co_await asio::co_spawn(strand, std::move(connection), asio::use_awaitable);
}

// A connection that gets no slot is answered 503, not just closed.
asio::awaitable<void> turn_away(tcp::socket socket) {
    const auto strand = socket.get_executor();
    // The socket is passed as a parameter, which the coroutine's frame keeps; a capture would live
    // in the lambda object instead.
    auto answer = [](tcp::socket accepted) -> asio::awaitable<void> {
        beast::tcp_stream stream(std::move(accepted));
        co_await refuse(stream, busy_reply());
    };
    co_await asio::co_spawn(strand, answer(std::move(socket)), asio::use_awaitable);
}

asio::awaitable<void> serve_task(tcp::acceptor acceptor, std::shared_ptr<ServerState> server) {
    for (;;) {
        boost::system::error_code error;
        // Made before the accept, so that the new socket is bound to it from the start.
        const auto strand = asio::make_strand(acceptor.get_executor());
        tcp::socket socket =
            co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, error));
        // The pending accept was cancelled, as happens when the acceptor is closed: the loop ends.
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            if (concerns_one_connection(error)) continue;
            common::log::error(kTarget, "accept error: {}", error.message());
            // An error that lasts, such as having no file descriptors left, would fail again
            // immediately and spin the loop.
            asio::steady_timer pause(acceptor.get_executor(), kAcceptRetry);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        // Sends small replies without waiting to gather more data. A failure here is ignored, as
        // the connection works without the option.
        socket.set_option(tcp::no_delay(true), error);
        Executor* executor = Executor::current();
        if (!executor) common::broken_invariant("web server outside an executor");
        // The slot is given the strand because an eviction has to cancel the connection's read
        // there.
        auto slot = server->slots.admit(strand);
        if (!slot) {
            // Spawned rather than awaited, so a slow client being turned away does not hold up
            // further accepts.
            executor->spawn(turn_away(std::move(socket)));
            continue;
        }
        executor->spawn(serve_on_strand(std::move(socket), server, std::move(slot)));
    }
}

}  // namespace

asio::awaitable<common::Result<tcp::endpoint>> start(std::shared_ptr<Shared> shared, std::string bind,
                                                     std::uint16_t port, ServerOptions options) {
    Executor* executor = Executor::current();
    if (!executor) common::broken_invariant("web::start outside an executor");

    // Optional: the blocking pool's results must be default-constructible.
    auto lookup = [bind, port] { return std::optional(resolve(bind, port)); };
    // The lambda has its own copies of the text and port, so the pool thread does not depend on
    // this frame.
    auto answer = co_await executor->spawn_blocking(std::move(lookup));
    auto& resolved = *answer;
    if (!resolved) co_return std::move(resolved).error();
    if (resolved->empty()) co_return common::Error("could not resolve to any address");

    tcp::acceptor acceptor(executor->worker_executor());
    boost::system::error_code error;
    bool bound = false;
    tcp::endpoint tried;
    for (const auto& endpoint : *resolved) {
        tried = endpoint;
        error = {};
        // Closes what a failed attempt left open, since opening an acceptor that is already open
        // is an error.
        acceptor.close(error);
        acceptor.open(endpoint.protocol(), error);
        // Allows binding again while old connections on the port linger after a restart. Later
        // steps are skipped once one fails, so `error` keeps the first failure of this address.
        if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) {
            bound = true;
            break;
        }
    }
    // Names the last address tried, with its error; those of earlier addresses are dropped.
    if (!bound)
        co_return common::Error(fmt::format("binding {}", endpoint_text(tried))).context(error.message());
    // Asked of the socket, because with port 0 the system chooses the number; the log line and the
    // caller get the real one.
    const tcp::endpoint local = acceptor.local_endpoint(error);
    if (error) co_return common::Error(error.message());

    common::log::info(kTarget, "local page: http://{}/", endpoint_text(local));
    if (!local.address().is_loopback()) {
        common::log::warn(
            kTarget,
            "local page bound to {}, which is not a loopback address: anyone who can reach it can "
            "change this bridge's configuration",
            endpoint_text(local));
    }

    auto devices = std::make_shared<DeviceEnumerator>(std::move(options.listers), options.enumeration);
    // The guard gets the configured text, not the resolved address, so a host name given as bind
    // text is accepted in Host.
    auto server = std::make_shared<ServerState>(ApiContext{std::move(shared), std::move(devices)},
                                                RequestGuard(bind, machine_host_name()), options.limits);
    // Clients connecting before the loop first runs wait in the listen backlog.
    executor->spawn(serve_task(std::move(acceptor), std::move(server)));
    co_return local;
}

}  // namespace bv_gateway_runtime::web
