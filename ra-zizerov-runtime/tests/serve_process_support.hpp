#pragma once

// Serve mode run as a process, with its local page on a port of the test's
// choosing (or the one it announces), and the page's API reached with a plain
// socket (curl for what the tests send as files).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common_test_support/eventually.hpp"
#include "runtime_test_support/running_program.hpp"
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

// The port of the local page the bridge announced in `out`, its standard output.
inline std::optional<std::uint16_t> announced_page_port(const std::string& out) {
    static const std::regex line(R"(local page: http://127\.0\.0\.1:(\d+)/)");
    std::smatch match;
    if (!std::regex_search(out, match, line)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
}

// Reading what the bridge and the test authority wrote, where a member may
// be absent: nlohmann's operator[] on a const value is undefined behaviour
// for a key that is not there (in the optimised build it reads past the
// object's members), so these look members up with find.

// The member `key` of `value`, or null when `value` is no object or has none.
inline nlohmann::json member(const nlohmann::json& value, const std::string& key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nlohmann::json() : *found;
}

// The text of the member `key`, or "" when there is no such text.
inline std::string text_of(const nlohmann::json& value, const std::string& key) {
    const auto found = member(value, key);
    return found.is_string() ? found.get<std::string>() : std::string();
}

// One exchange with the local page, as a reply's status and body.
struct PageReply {
    int status = 0;  // 0 when there was no reply
    std::string body;
};

// One request over a plain socket (quick enough for tests that time the
// answer); a POST carries "{}". Each read waits 10 s at most.
inline PageReply page_request(std::uint16_t port, const std::string& method, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string body = method == "POST" ? "{}" : "";
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto body_at = reply.find("\r\n\r\n");
    int status = 0;
    if (!reply.starts_with("HTTP/1.1 ") || body_at == std::string::npos ||
        std::from_chars(reply.data() + 9, reply.data() + body_at, status).ec != std::errc())
        return {};
    return {status, reply.substr(body_at + 4)};
}

inline PageReply get_state(std::uint16_t port) {
    return page_request(port, "GET", "/api/state");
}

// The session's output as /api/state shows it, or null when it shows none.
inline nlohmann::json page_output(std::uint16_t port) {
    const auto state = nlohmann::json::parse(get_state(port).body, nullptr, false);
    return member(member(state, "session"), "output");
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

// The same, on the JACK server named `server` (never one started for it).
inline std::map<std::string, std::string> jack_environment(const std::filesystem::path& dir,
                                                           const std::string& server) {
    auto environment = private_environment(dir);
    environment["JACK_DEFAULT_SERVER"] = server;
    return environment;
}

// The test authority's script: on every connection, a start of every
// configured leg anchored at `anchor_ms` of the session's manual clock
// (which starts at 0), pre-rolled by one second.
inline nlohmann::json rolling_start_script(std::int64_t anchor_ms) {
    const nlohmann::json start = {
        {"type", "output_timeline_start"},
        {"schema", 1},
        {"display_id", "d"},
        {"output_seq", 1},
        {"output", {{"output_id", "show"}, {"output_class", "general"}}},
        {"anchor",
         {{"timeline_id", "tl"},
          {"timeline_kind", "item_relative"},
          {"brenovalt_reference_time_ms", anchor_ms},
          {"timeline_position_ms", 3600000},
          {"timeline_rate", 1.0},
          {"state", "playing"}}},
        {"preroll_ms", 1000}};
    const nlohmann::json send_start = {{"after_frames", 1}, {"delay_s", 0.2}, {"send", start.dump()}};
    return {{"connections", nlohmann::json::array({{{"actions", nlohmann::json::array({send_start})}}})}};
}

// The bridge in serve mode generating on the JACK server `server` with a
// manual clock, the authority at `authority_url` and these output lines,
// its configuration written to `config`; `page` becomes the port its local
// page announces (0 when none was announced within 30 s, a failure).
inline std::unique_ptr<test_support::RunningProgram> start_generate_bridge(
    const std::filesystem::path& config, const std::string& authority_url, const std::string& outputs,
    const std::string& server, std::uint16_t& page) {
    write_text(config, "mode = \"generate\"\n"
                       "[authority]\nurl = \"" +
                           authority_url +
                           "\"\ndisplay_id = \"d\"\ntoken = \"t\"\n"
                           "[bvtime]\nmanual_clock = true\n"
                           "[web]\nbind = \"127.0.0.1\"\nport = 0\n" +
                           outputs);
    auto bridge = std::make_unique<test_support::RunningProgram>(
        RZ_PROGRAM, std::vector<std::string>{"--config", config.string()},
        jack_environment(config.parent_path(), server));
    EXPECT_TRUE(test_support::eventually(
        [&] {
            page = announced_page_port(bridge->out()).value_or(0);
            return page != 0;
        },
        std::chrono::seconds(30)))
        << bridge->out() << bridge->err();
    return bridge;
}

}  // namespace serve_process
