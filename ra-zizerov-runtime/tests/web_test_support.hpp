#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/state/shared.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "bv_gateway_runtime/web/server.hpp"
#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace web_test {

// One HTTP exchange as curl saw it.
struct CurlReply {
    int status = 0;
    std::string headers;  // the final reply's header block
    std::string body;
};

// Runs curl (Debian's) against the server; every call is bounded by 10 s.
inline CurlReply curl(const std::string& arguments) {
    const std::string command = "curl -s -i --max-time 10 " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string output;
    char chunk[4096];
    std::size_t read = 0;
    while ((read = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, read);
    pclose(pipe);
    CurlReply reply;
    // Skip interim "100 Continue" blocks.
    for (;;) {
        const auto end = output.find("\r\n\r\n");
        if (end == std::string::npos) return reply;
        std::string block = output.substr(0, end + 2);
        output.erase(0, end + 4);
        if (block.rfind("HTTP/1.1 100", 0) == 0) continue;
        reply.status = std::stoi(block.substr(9, 3));
        reply.headers = block;
        reply.body = output;
        return reply;
    }
}

// A raw client socket with a bounded receive wait.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        timeval wait{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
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
    // All of `text`, however many sends it takes; false once a send fails
    // (the server closed, or took nothing for 5 s).
    bool send_all(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Ends the sending side; a send under way on another thread returns.
    void stop_sending() { (void)::shutdown(fd_, SHUT_WR); }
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

// Shared state in a temporary directory and a running server on loopback.
class WebFixture : public ::testing::Test {
protected:
    void start(bv_gateway_runtime::web::ServerOptions options = {}, std::string bind = "127.0.0.1") {
        shared_ = std::make_shared<bv_gateway_runtime::Shared>(dir_ / "config.toml");
        auto answer = executor_.block_on(start_server(shared_, std::move(bind), std::move(options)));
        ASSERT_TRUE(*answer) << answer->error().one_line();
        port_ = (*answer)->port();
    }

    // Optional: block_on needs a default-constructible result.
    static boost::asio::awaitable<std::optional<common::Result<boost::asio::ip::tcp::endpoint>>> start_server(
        std::shared_ptr<bv_gateway_runtime::Shared> shared, std::string bind,
        bv_gateway_runtime::web::ServerOptions options, std::uint16_t port = 0) {
        co_return co_await bv_gateway_runtime::web::start(std::move(shared), std::move(bind), port,
                                                          std::move(options));
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // A request body kept in a file for curl's --data-binary.
    std::string body_file(const std::string& text) {
        const auto path = dir_ / ("body-" + std::to_string(bodies_++));
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    CurlReply put_config(const std::string& json, const std::string& extra = "") {
        return curl("-X PUT -H 'Content-Type: application/json' " + extra + " --data-binary @" +
                    body_file(json) + " " + url("/api/config"));
    }

    test_support::TempDir dir_;
    // Made before start() when a test reads the log: declared before the
    // executor so that it outlives the worker threads that write to it.
    std::unique_ptr<test_support::LogCapture> capture_;
    bv_gateway_runtime::Executor executor_{{.worker_threads = 2, .blocking_threads = 2}};
    std::shared_ptr<bv_gateway_runtime::Shared> shared_;
    std::uint16_t port_ = 0;
    int bodies_ = 0;
};

}  // namespace web_test
