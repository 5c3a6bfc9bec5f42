// The server's limits: slow or idle clients, too many connections, huge headers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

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

TEST_F(ServerLimits, ConnectionsBeyondTheCapAreTurnedAway) {
    bv_gateway_runtime::web::ServerOptions options;
    options.limits.max_connections = 1;
    start(options);
    {
        RawClient holder(port_);
        ASSERT_TRUE(holder.connected());
        holder.send_text("GET /api/nope HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // header left open
        usleep(100 * 1000);
        EXPECT_EQ(curl(url("/api/state")).status, 0);
    }
    // The slot comes back once the holder has gone.
    int status = 0;
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        status = curl(url("/api/state")).status;
        if (status != 200) usleep(20 * 1000);
    }
    EXPECT_EQ(status, 200);
}

}  // namespace
