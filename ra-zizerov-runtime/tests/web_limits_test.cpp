// The server's limits: slow or idle clients, too many connections, huge headers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web_test_support.hpp"

namespace {

using web_test::curl;

// A raw client socket with a bounded receive wait.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        timeval wait{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send_text(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // One answer with a Content-Length body, read off a kept-alive connection
    // (or what came before 5 s passed).
    std::string read_answer() {
        std::string out;
        char chunk[4096];
        for (;;) {
            const auto end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto length_at = out.find("Content-Length: ");
                const std::size_t length = length_at < end ? std::stoul(out.substr(length_at + 16)) : 0;
                if (out.size() >= end + 4 + length) return out;
            }
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // What the server sends until it closes (or 5 s pass: then "<timeout>").
    std::string read_to_close() {
        std::string out;
        char chunk[4096];
        for (;;) {
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return out;
            if (n < 0) return out + "<timeout>";
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

class ServerLimits : public web_test::WebFixture {};

TEST_F(ServerLimits, SlowHeaderAndIdleConnectionsAreClosed) {
    bv_gateway_runtime::web::ServerOptions options;
    options.limits.header_timeout = std::chrono::milliseconds(200);
    options.limits.idle_timeout = std::chrono::milliseconds(200);
    start(options);

    RawClient silent(port_);
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(silent.read_to_close(), "");

    RawClient partial(port_);
    partial.send_text("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_EQ(partial.read_to_close(), "");

    RawClient idle(port_);
    idle.send_text("GET /api/nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answered = idle.read_to_close();
    EXPECT_EQ(answered.rfind("HTTP/1.1 404", 0), 0U) << answered;
}

TEST_F(ServerLimits, HeaderLargerThanTheCapIsRefused) {
    start();
    const std::string big(20 * 1024, 'x');
    const auto reply = curl("-H 'X-Filler: " + big + "' " + url("/api/state"));
    EXPECT_EQ(reply.status, 431);
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// With every slot held, a newcomer takes the slot of the client that has
// waited longest for a request header: one that began a request gets a 503,
// one idle between requests is closed without a word.
TEST_F(ServerLimits, ANewcomerTakesTheSlotOfTheLongestWaitForAHeader) {
    bv_gateway_runtime::web::ServerOptions options;
    options.limits.max_connections = 2;
    start(options);
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    RawClient partial(port_);
    partial.send_text("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // header left open
    RawClient idle(port_);
    idle.send_text(request);
    ASSERT_TRUE(starts_with(idle.read_answer(), "HTTP/1.1 200"));

    RawClient first(port_);
    first.send_text(request);
    EXPECT_TRUE(starts_with(first.read_answer(), "HTTP/1.1 200"));
    const std::string evicted = partial.read_to_close();
    EXPECT_TRUE(starts_with(evicted, "HTTP/1.1 503")) << evicted;
    EXPECT_NE(evicted.find("Retry-After: 1\r\n"), std::string::npos) << evicted;

    RawClient second(port_);
    second.send_text(request);
    EXPECT_TRUE(starts_with(second.read_answer(), "HTTP/1.1 200"));
    EXPECT_EQ(idle.read_to_close(), "");
}

// When every slot is busy with a request there is nothing to take back: the
// newcomer is answered 503 rather than dropped, and the busy request finishes.
TEST_F(ServerLimits, ANewcomerFindingEverySlotBusyIsAnswered503) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::atomic<bool> listing{false};
    bv_gateway_runtime::web::ServerOptions options;
    options.limits.max_connections = 1;
    options.enumeration.timeout = std::chrono::milliseconds(20000);
    options.listers = {
        [&listing, released] {
            listing = true;
            released.wait_for(std::chrono::seconds(20));
            return common::Result<std::vector<std::string>>(std::vector<std::string>{"Port A"});
        },
        [] { return common::Result<std::vector<std::string>>(std::vector<std::string>{}); },
        [] { return std::vector<std::string>{}; },
        [] { return std::vector<std::string>{}; },
    };
    start(options);
    web_test::CurlReply devices;
    std::thread busy([&] { devices = curl(url("/api/devices")); });
    for (int i = 0; i < 500 && !listing; ++i)
        usleep(10 * 1000);
    ASSERT_TRUE(listing);

    RawClient newcomer(port_);
    newcomer.send_text("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string turned_away = newcomer.read_to_close();
    EXPECT_TRUE(starts_with(turned_away, "HTTP/1.1 503")) << turned_away;
    EXPECT_NE(turned_away.find("Too many connections"), std::string::npos) << turned_away;

    release->set_value();
    busy.join();
    EXPECT_EQ(devices.status, 200);
    EXPECT_NE(devices.body.find("Port A"), std::string::npos);
}

// 200 clients that send their header a byte a second and come back 50 ms
// after they are closed, against the default limits: the state document keeps
// answering. Bounded: a fixed crowd for a few seconds, on loopback, and the
// pause keeps the churn within what a shared machine takes.
TEST_F(ServerLimits, SlowClientsDoNotStarveThePage) {
    start();
    constexpr int kSlowClients = 200;
    constexpr auto kRun = std::chrono::seconds(5);
    const std::string slow_header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's');

    std::atomic<bool> stop{false};
    std::atomic<int> reconnects{0};
    std::thread crowd([&] {
        struct Slow {
            int fd = -1;
            std::size_t sent = 0;
            std::chrono::steady_clock::time_point back_at;
        };
        auto open = [&](Slow& client) {
            client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            client.sent = 0;
        };
        std::vector<Slow> clients(kSlowClients);
        for (auto& client : clients)
            open(client);
        auto next_byte = std::chrono::steady_clock::now();
        while (!stop) {
            const auto now = std::chrono::steady_clock::now();
            for (auto& client : clients) {
                if (client.fd < 0 && now >= client.back_at) open(client);
            }
            if (now >= next_byte) {
                for (auto& client : clients) {
                    const char byte = slow_header[client.sent % slow_header.size()];
                    if (client.fd >= 0 && ::send(client.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++client.sent;
                }
                next_byte = now + std::chrono::seconds(1);
            }
            std::vector<pollfd> watched;
            for (const auto& client : clients)
                watched.push_back(pollfd{client.fd, POLLIN, 0});
            (void)poll(watched.data(), watched.size(), 50);
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (!watched[i].revents) continue;
                char drained[4096];
                const ssize_t n = recv(clients[i].fd, drained, sizeof drained, 0);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINPROGRESS))) continue;
                close(clients[i].fd);
                clients[i].fd = -1;
                clients[i].back_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                ++reconnects;
            }
        }
        for (auto& client : clients) {
            if (client.fd >= 0) close(client.fd);
        }
    });
    usleep(500 * 1000);  // the crowd holds every slot

    int probes = 0;
    int answered_in_time = 0;
    std::string failures;
    const auto end = std::chrono::steady_clock::now() + kRun;
    while (std::chrono::steady_clock::now() < end) {
        const auto began = std::chrono::steady_clock::now();
        RawClient probe(port_);
        probe.send_text("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = probe.read_to_close();
        const auto took = std::chrono::steady_clock::now() - began;
        ++probes;
        if (starts_with(answer, "HTTP/1.1 200") && took <= std::chrono::seconds(1)) {
            ++answered_in_time;
        } else {
            failures += answer.substr(0, answer.find('\r')) + " after " +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                        " ms; ";
        }
        usleep(100 * 1000);
    }
    stop = true;
    crowd.join();
    std::printf("slow-client run: %d of %d probes answered within 1 s; the crowd reconnected %d times\n",
                answered_in_time, probes, reconnects.load());
    EXPECT_GE(answered_in_time * 100, probes * 95)
        << answered_in_time << " of " << probes << " probes answered within 1 s: " << failures;
    EXPECT_GT(reconnects.load(), 0) << "the crowd was never cut off";
}

}  // namespace
