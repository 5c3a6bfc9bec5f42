#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace test_support {

// A WebSocket server on 127.0.0.1 (Beast, its own thread) that misbehaves in
// one chosen way. Where it answers pings, replies carry T2 = T3 = its
// realtime clock and region "EDG" (28 bytes).
class EdgeServer {
public:
    enum class Behaviour {
        Answer,                // answers every ping at once
        TextBeforeReply,       // a text message before every reply
        PingBeforeReply,       // a ping frame before every reply
        CloseAfterFirstReply,  // answers the first ping, then a close frame
        RefuseUpgrade,         // answers the upgrade request with 403
        NeverUpgrade,          // accepts TCP and reads, never answers
        StopReading,           // upgrades, then never reads again (small receive buffer)
    };

    explicit EdgeServer(Behaviour behaviour);
    ~EdgeServer();
    EdgeServer(const EdgeServer&) = delete;
    EdgeServer& operator=(const EdgeServer&) = delete;

    [[nodiscard]] std::string url() const;

    // Waits until `count` connections were ended by the client; false on timeout.
    bool wait_for_client_closes(int count, std::chrono::milliseconds timeout);
    // Waits until the client has ended every connection the server accepted
    // (at least one); false on timeout.
    bool wait_for_every_client_to_close(std::chrono::milliseconds timeout);
    [[nodiscard]] int accepted();

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
    void note_client_close();

    Behaviour behaviour_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int client_closes_ = 0;
    int accepted_ = 0;
};

}  // namespace test_support
