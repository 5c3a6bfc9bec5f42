#pragma once

// Serve mode run as a process, with its local page on a port of the test's
// choosing, and the page's API reached with curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "web_test_support.hpp"

namespace serve_process {

// A TCP port of 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string page_section(std::uint16_t port) {
    return "[web]\nbind = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n";
}

inline std::string page_url(std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

inline web_test::CurlReply get_state(std::uint16_t port) {
    return web_test::curl(page_url(port, "/api/state"));
}

// True once /api/state answers 200 within `limit`.
inline bool wait_for_state(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        if (get_state(port).status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The environment of a bridge with a private configuration directory and no
// JACK server to start or find.
inline std::map<std::string, std::string> private_environment(const std::filesystem::path& dir) {
    return {{"XDG_CONFIG_HOME", (dir / "xdg").string()},
            {"HOME", (dir / "home").string()},
            {"NO_COLOR", "1"},
            {"JACK_NO_START_SERVER", "1"},
            {"JACK_DEFAULT_SERVER", "rz-none"}};
}

}  // namespace serve_process
