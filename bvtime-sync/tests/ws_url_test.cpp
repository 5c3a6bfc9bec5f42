/*
 * Checks how a WebSocket URL is split into the parts needed to connect and to send the handshake,
 * and which URLs are refused with what message.
 */
#include <gtest/gtest.h>

#include "transport/ws_url.hpp"

namespace bvtime_sync::transport {
namespace {

TEST(WsUrl, SplitsWhatTheHandshakeNeeds) {
    struct Case {
        std::string text;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string target;
        std::string host_header;
    };
    const Case cases[] = {
        {"ws://time.example/ws", false, "time.example", 80, "/ws", "time.example"},
        {"wss://Time.Example", true, "time.example", 443, "/", "time.example"},
        {"wss://time.example:8443/a/b?x=1", true, "time.example", 8443, "/a/b?x=1", "time.example:8443"},
        {"ws://[::1]:9000/t", false, "::1", 9000, "/t", "[::1]:9000"},
        {"ws://127.0.0.1:80/", false, "127.0.0.1", 80, "/", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parse_ws_url(c.text);
        ASSERT_TRUE(url) << url.error().one_line();
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
        EXPECT_EQ(url->host_header, c.host_header);
    }
}

TEST(WsUrl, RefusesWhatCannotBeOpened) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://time.example/", "unsupported URL scheme: https (expected ws or wss)"},
        {"/relative", "invalid URL: "},
        {"ws://time.example:70000/", "invalid port number: 70000"},
        {"ws:///path", "URL has no host"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        const auto url = parse_ws_url(text);
        ASSERT_FALSE(url);
        // Only the start of the message is compared, because the text after "invalid URL: " is
        // left open here.
        EXPECT_EQ(url.error().one_line().rfind(message, 0), 0U) << url.error().one_line();
    }
}

}  // namespace
}  // namespace bvtime_sync::transport
