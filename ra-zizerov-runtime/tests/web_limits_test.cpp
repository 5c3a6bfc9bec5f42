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
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web_test_support.hpp"

namespace {

using web_test::curl;

using web_test::RawClient;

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

// A body must keep coming at the minimum rate once its grace has passed, and
// be whole within its time limit; otherwise the request is answered 400 and
// its connection closed.
TEST_F(ServerLimits, ABodyThatStallsTricklesOrNeverEndsIsCutOff) {
    using namespace std::chrono_literals;
    bv_gateway_runtime::web::ServerOptions options;
    options.limits.body_grace = 300ms;
    options.limits.min_body_bytes_per_second = 4096;
    options.limits.body_timeout = 1500ms;
    start(options);
    const std::string save =
        "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ";
    struct Case {
        const char* name;
        std::string header;
        std::size_t chunk;                // bytes sent at a time
        std::chrono::milliseconds every;  // between chunks; 0: one chunk only
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    const std::vector<Case> cases = {
        {"a body that stops", save + "100000\r\n\r\n", 100, 0ms, 250ms, 1400ms},
        {"a body a byte at a time", save + "100000\r\n\r\n", 1, 100ms, 250ms, 1400ms},
        {"an unread body a byte at a time",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n", 1, 100ms, 250ms, 1400ms},
        // Ten times the minimum rate, but 25 s long.
        {"a body that never ends", save + "1000000\r\n\r\n", 2000, 50ms, 1400ms, 4000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        ASSERT_TRUE(client.connected());
        const auto began = std::chrono::steady_clock::now();
        client.send_text(c.header);
        std::atomic<bool> answered{false};
        std::thread sender([&] {
            const std::string chunk(c.chunk, ' ');
            do {
                client.send_text(chunk);
                std::this_thread::sleep_for(c.every);
            } while (c.every > 0ms && !answered && std::chrono::steady_clock::now() - began < 4s);
        });
        const std::string answer = client.read_to_close();
        answered = true;
        const auto took = std::chrono::steady_clock::now() - began;
        sender.join();
        EXPECT_TRUE(starts_with(answer, "HTTP/1.1 400")) << answer;
        EXPECT_NE(answer.find("Failed to buffer the request body: "), std::string::npos) << answer;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
    EXPECT_FALSE(shared_->config.lock()->has_value());
}

// What the parser holds while a line of a chunked body has not ended (a
// chunk's size line with its extensions, the trailer) is bounded: a longer
// line is answered 400 as soon as the bound has come, not when the body's
// time or rate runs out (here far beyond the client's 5 s wait). Lines
// within the bound are read as before.
TEST_F(ServerLimits, AChunkLineLongerThanItsBoundIsRefusedAtOnce) {
    using namespace std::chrono_literals;
    bv_gateway_runtime::web::ServerOptions options;
    options.limits.body_grace = 60s;
    options.limits.body_timeout = 60s;
    start(options);
    const std::string save =
        "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string over(options.limits.max_chunk_line_bytes + 1, 'a');
    struct Case {
        const char* name;
        std::string body;  // what is sent of it; the client then waits
        std::string status_line;
    };
    const std::vector<Case> cases = {
        {"a size line's extension", "1;" + over, "HTTP/1.1 400"},
        {"the second chunk's size line", "2\r\n{}\r\n1;" + over, "HTTP/1.1 400"},
        {"a size line without extension", std::string(options.limits.max_chunk_line_bytes + 1, '0'),
         "HTTP/1.1 400"},
        {"the trailer", "2\r\n{}\r\n0\r\nX-Trailer: " + over, "HTTP/1.1 400"},
        // Read whole; the configuration {} lacks its mode.
        {"an extension within the bound", "2;x=" + std::string(3000, 'a') + "\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 422"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        ASSERT_TRUE(client.connected());
        const auto began = std::chrono::steady_clock::now();
        client.send_text(save + c.body);
        const std::string answer =
            c.status_line == "HTTP/1.1 400" ? client.read_to_close() : client.read_answer();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(starts_with(answer, c.status_line)) << answer;
        if (c.status_line == "HTTP/1.1 400") {
            EXPECT_NE(
                answer.find("\r\n\r\nFailed to buffer the request body: a chunk line longer than 4096 bytes"),
                std::string::npos)
                << answer;
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        }
        EXPECT_LT(took, 3s);
    }
    EXPECT_FALSE(shared_->config.lock()->has_value());
}

// The peak memory of this process so far (VmHWM), in bytes.
std::size_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

// A 40 MiB chunk extension sent as fast as the client can: the answer comes
// while it is still sending, and the server never holds the line (before,
// it read all of it into memory and answered seconds later).
TEST_F(ServerLimits, A40MiBChunkLineIsNeitherReadWholeNorWaitedFor) {
    using namespace std::chrono_literals;
    bv_gateway_runtime::web::ServerOptions options;
    options.limits.body_grace = 60s;
    options.limits.body_timeout = 60s;
    start(options);
    // Counted from here: the peak so far is set back to what is resident now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::size_t peak_before = peak_resident_bytes();

    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    constexpr std::size_t kLine = std::size_t{40} << 20;
    const auto began = std::chrono::steady_clock::now();
    client.send_text(
        "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n1;");
    std::atomic<bool> answered{false};
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        const std::string piece(64 * 1024, 'a');
        while (!answered && sent < kLine) {
            if (!client.send_all(piece)) return;
            sent += piece.size();
        }
    });
    const std::string answer = client.read_to_close();
    const auto took = std::chrono::steady_clock::now() - began;
    answered = true;
    client.stop_sending();
    sender.join();

    EXPECT_TRUE(starts_with(answer, "HTTP/1.1 400")) << answer;
    EXPECT_NE(answer.find("a chunk line longer than 4096 bytes"), std::string::npos) << answer;
    EXPECT_LT(took, 3s);
    const std::size_t grown = peak_resident_bytes() - peak_before;
    std::printf(
        "40 MiB chunk line: answered after %lld ms with %zu bytes sent; peak memory grew by %zu KiB\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        sent.load(), grown / 1024);
    // Well below the line itself, with room for a sanitizer's own bookkeeping
    // (about 10 MiB under AddressSanitizer; 64 KiB without).
    EXPECT_LT(grown, std::size_t{20} << 20);
}

// With every slot held, a request body that has stalled longer than any
// other client has waited for a header loses its slot to a newcomer: it is
// answered 503 and closed, and the idle client stays.
TEST_F(ServerLimits, ANewcomerTakesTheSlotOfABodyThatStalledLongest) {
    bv_gateway_runtime::web::ServerOptions options;
    options.limits.max_connections = 2;
    options.limits.body_grace = std::chrono::seconds(30);
    // The few bytes sent count as progress for as long as they would take at
    // the minimum rate: at this rate, nanoseconds, well before the idle
    // client starts waiting.
    options.limits.min_body_bytes_per_second = 1U << 30;
    start(options);
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    RawClient stalled(port_);
    stalled.send_text(
        "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
    // Asked to go on, the body is being read from here.
    ASSERT_TRUE(starts_with(stalled.read_answer(), "HTTP/1.1 100"));
    stalled.send_text("{\"mode\":");
    RawClient idle(port_);
    idle.send_text(request);
    ASSERT_TRUE(starts_with(idle.read_answer(), "HTTP/1.1 200"));

    RawClient newcomer(port_);
    newcomer.send_text(request);
    EXPECT_TRUE(starts_with(newcomer.read_answer(), "HTTP/1.1 200"));
    const std::string evicted = stalled.read_to_close();
    EXPECT_TRUE(starts_with(evicted, "HTTP/1.1 503")) << evicted;
    idle.send_text(request);
    EXPECT_TRUE(starts_with(idle.read_answer(), "HTTP/1.1 200")) << "the idle client lost its slot";
    EXPECT_FALSE(shared_->config.lock()->has_value());
}

// A crowd of clients on a thread of its own: each sends its opening at once,
// then one byte of its trickle a second, and comes back 50 ms after the
// server closes it.
class SlowCrowd {
public:
    // `opening(i)` and `trickle(i)`: what client i sends.
    SlowCrowd(std::uint16_t port, int count, std::function<std::string(int)> opening,
              std::function<std::string(int)> trickle)
        : port_(port), opening_(std::move(opening)), trickle_(std::move(trickle)) {
        clients_.resize(static_cast<std::size_t>(count));
        thread_ = std::thread([this] { run(); });
    }
    ~SlowCrowd() {
        stop_ = true;
        thread_.join();
    }
    SlowCrowd(const SlowCrowd&) = delete;
    SlowCrowd& operator=(const SlowCrowd&) = delete;

    [[nodiscard]] int reconnects() const { return reconnects_.load(); }

private:
    struct Slow {
        int fd = -1;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point back_at;
    };

    void open(Slow& client, int index) {
        client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        client.sent = 0;
        const std::string opening = opening_(index);
        if (opening.empty()) return;
        // The connection may still be in progress: wait for it, briefly.
        pollfd writable{client.fd, POLLOUT, 0};
        (void)poll(&writable, 1, 200);
        (void)::send(client.fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    }

    void run() {
        for (std::size_t i = 0; i < clients_.size(); ++i)
            open(clients_[i], static_cast<int>(i));
        auto next_byte = std::chrono::steady_clock::now();
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                if (clients_[i].fd < 0 && now >= clients_[i].back_at) open(clients_[i], static_cast<int>(i));
            }
            if (now >= next_byte) {
                for (std::size_t i = 0; i < clients_.size(); ++i) {
                    auto& client = clients_[i];
                    const std::string trickle = trickle_(static_cast<int>(i));
                    const char byte = trickle[client.sent % trickle.size()];
                    if (client.fd >= 0 && ::send(client.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++client.sent;
                }
                next_byte = now + std::chrono::seconds(1);
            }
            std::vector<pollfd> watched;
            for (const auto& client : clients_)
                watched.push_back(pollfd{client.fd, POLLIN, 0});
            (void)poll(watched.data(), watched.size(), 50);
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                if (!watched[i].revents) continue;
                char drained[4096];
                const ssize_t n = recv(clients_[i].fd, drained, sizeof drained, 0);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINPROGRESS))) continue;
                close(clients_[i].fd);
                clients_[i].fd = -1;
                clients_[i].back_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                ++reconnects_;
            }
        }
        for (auto& client : clients_) {
            if (client.fd >= 0) close(client.fd);
        }
    }

    std::uint16_t port_;
    std::function<std::string(int)> opening_;
    std::function<std::string(int)> trickle_;
    std::vector<Slow> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

// Asks for the state document every 100 ms for `run`, each on a fresh
// connection, and counts the answers that came within 1 s.
struct ProbeRun {
    int probes = 0;
    int answered_in_time = 0;
    std::string failures;
};
ProbeRun probe_state(std::uint16_t port, std::chrono::seconds run) {
    ProbeRun result;
    const auto end = std::chrono::steady_clock::now() + run;
    while (std::chrono::steady_clock::now() < end) {
        const auto began = std::chrono::steady_clock::now();
        RawClient probe(port);
        probe.send_text("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = probe.read_to_close();
        const auto took = std::chrono::steady_clock::now() - began;
        ++result.probes;
        if (starts_with(answer, "HTTP/1.1 200") && took <= std::chrono::seconds(1)) {
            ++result.answered_in_time;
        } else {
            result.failures +=
                answer.substr(0, answer.find('\r')) + " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms; ";
        }
        usleep(100 * 1000);
    }
    return result;
}

// 200 clients that send their header a byte a second and come back 50 ms
// after they are closed, against the default limits: the state document keeps
// answering. Bounded: a fixed crowd for a few seconds, on loopback, and the
// pause keeps the churn within what a shared machine takes.
TEST_F(ServerLimits, SlowClientsDoNotStarveThePage) {
    start();
    const std::string slow_header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's');
    ProbeRun run;
    int reconnects = 0;
    {
        SlowCrowd crowd(
            port_, 200, [](int) { return std::string(); }, [&](int) { return slow_header; });
        usleep(500 * 1000);  // the crowd holds every slot
        run = probe_state(port_, std::chrono::seconds(5));
        reconnects = crowd.reconnects();
    }
    std::printf("slow-client run: %d of %d probes answered within 1 s; the crowd reconnected %d times\n",
                run.answered_in_time, run.probes, reconnects);
    EXPECT_GE(run.answered_in_time * 100, run.probes * 95)
        << run.answered_in_time << " of " << run.probes << " probes answered within 1 s: " << run.failures;
    EXPECT_GT(reconnects, 0) << "the crowd was never cut off";
}

// 70 clients, more than the slots, that send a whole header announcing a
// large body (a configuration save, or a page request with a body nobody
// reads) and then the body a byte a second, coming back when closed: the
// state document keeps answering.
TEST_F(ServerLimits, SlowBodiesDoNotStarveThePage) {
    start();
    const std::string save =
        "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2000000\r\n\r\n";
    const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n";
    ProbeRun run;
    int reconnects = 0;
    {
        SlowCrowd crowd(
            port_, 70, [&](int i) { return i % 2 ? save : page; }, [](int) { return std::string(" "); });
        usleep(500 * 1000);  // the crowd holds every slot
        run = probe_state(port_, std::chrono::seconds(5));
        reconnects = crowd.reconnects();
    }
    std::printf("slow-body run: %d of %d probes answered within 1 s; the crowd reconnected %d times\n",
                run.answered_in_time, run.probes, reconnects);
    EXPECT_GE(run.answered_in_time * 100, run.probes * 95)
        << run.answered_in_time << " of " << run.probes << " probes answered within 1 s: " << run.failures;
    EXPECT_GT(reconnects, 0) << "the crowd was never cut off";
}

}  // namespace
