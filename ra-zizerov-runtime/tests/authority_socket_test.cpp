// The connect procedure to the authority: URL, bearer header, handshake
// statuses, the connect limit, TLS, and the socket's keep-alive settings.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bv_gateway_runtime/session/authority_socket.hpp"
#include "bv_gateway_runtime/session/reconnect.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "runtime_test_support/ulid_check.hpp"

namespace {

namespace asio = boost::asio;
namespace session = bv_gateway_runtime::session;
using namespace std::chrono_literals;
using bv_gateway_runtime::Executor;
using json = nlohmann::json;
using test_support::AuthorityPeer;
using test_support::ScopedEnv;
using Clock = std::chrono::steady_clock;

// "ok" after a connection that opened and was closed again, or the error chain.
asio::awaitable<std::string> connect_text(std::string url, std::string token,
                                          std::chrono::milliseconds limit) {
    // The strings are taken by value because a coroutine keeps its own parameters across
    // suspensions, while references could outlive what they refer to.
    auto socket = co_await session::AuthoritySocket::connect(std::move(url), std::move(token), limit);
    if (!socket) co_return socket.error().one_line();
    // Waits for the closing to finish, so the time a test measures around this call includes it.
    co_await socket->close();
    co_return "ok";
}

// The error of a connection attempt; none when it opened (it is closed again).
asio::awaitable<std::optional<session::SessionError>> connect_error(std::string url) {
    // Returns the error itself and not its text, for tests that look at its kind and status. Token
    // and limit are fixed, as these tests do not vary them.
    auto socket = co_await session::AuthoritySocket::connect(std::move(url), "tok", 10s);
    if (!socket) co_return socket.error();
    co_await socket->close();
    co_return std::nullopt;
}

// Runs the coroutines above on a real executor and blocks the test's thread until each has its
// result.
class Connect : public ::testing::Test {
protected:
    std::string connect(const std::string& url, const std::string& token = "tok",
                        std::chrono::milliseconds limit = 10s) {
        return executor_.block_on(connect_text(url, token, limit));
    }

    Executor executor_{Executor::Options{2, 1}};
};

TEST_F(Connect, UnsafeTokensAndBadUrlsFailBeforeAnyTraffic) {
    AuthorityPeer peer(json::object());
    // The NUL case needs the explicit length 3, or the string would end after "a". The 0x7f
    // literal is split because "b" would otherwise be read as another hex digit of the escape.
    const std::vector<std::string> unsafe = {"a\nb", "a\rb",
                                             "a\x7f"
                                             "b",
                                             std::string("a\0b", 3), "\x1b"};
    for (const auto& token : unsafe) {
        SCOPED_TRACE(token);
        EXPECT_EQ(connect(peer.url(), token), "token not header-safe: invalid HTTP header value");
    }
    // Covers a wrong scheme, no scheme, no host, an empty text and a port above 65535.
    for (const std::string url : {"http://127.0.0.1:1/", "127.0.0.1:1", "ws://", "", "ws://host:99999/"}) {
        SCOPED_TRACE(url);
        // rfind with position 0 tests for a prefix; the detail after it is left open.
        EXPECT_EQ(connect(url).rfind("bad authority URL: ", 0), 0u) << connect(url);
    }
    // The tokens were tried against this peer's own URL, so an empty event list shows that they
    // were refused before a connection was made.
    EXPECT_TRUE(peer.events().empty());
}

TEST_F(Connect, TheBearerHeaderCarriesTheTokenAsGiven) {
    AuthorityPeer peer(json::object());
    // The order gives the handshake indexes below. The third token ends in the bytes C3 A9; read
    // as two Latin-1 characters and written as UTF-8, they become C3 83 and C2 A9 in the expected
    // text.
    const std::string tokens[] = {"tok", "with\ttab", "caf\xc3\xa9", ""};
    for (const auto& token : tokens)
        EXPECT_EQ(connect(peer.url(), token), "ok") << token << " " << peer.events().back().dump();
    ASSERT_TRUE(peer.wait_for("handshake", 4, 5s));
    auto handshakes = peer.events("handshake");
    EXPECT_EQ(handshakes[0]["authorization"], "Bearer tok");
    EXPECT_EQ(handshakes[1]["authorization"], "Bearer with\ttab");
    // "Bearer " alone: its trailing space is optional white space, which the
    // peer's header parser drops.
    EXPECT_EQ(handshakes[3]["authorization"], "Bearer");
    // Bytes of 0x80 and above go out unchanged (the peer reads them as Latin-1).
    EXPECT_EQ(handshakes[2]["authorization"], "Bearer caf\xc3\x83\xc2\xa9");
}

TEST_F(Connect, HandshakeStatusesStayInTheError) {
    struct Case {
        int status;
        bool auth_rejection;
        bool stale_bundle;
    };
    // Only 401 is an auth rejection, while 401, 403 and 429 all signal a stale bundle. 302 is
    // refused like the others, so a redirect is not followed.
    for (const Case c : {Case{401, true, true}, Case{403, false, true}, Case{429, false, true},
                         Case{500, false, false}, Case{302, false, false}}) {
        SCOPED_TRACE(c.status);
        // A new peer for each status, scripted to answer its first connection with it.
        AuthorityPeer peer(json{{"connections", {{{"status", c.status}}}}});
        const auto error = executor_.block_on(connect_error(peer.url()));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->one_line(),
                  fmt::format("connect failed: handshake answered with HTTP {}", c.status));
        EXPECT_EQ(error->kind(), session::SessionError::Kind::HandshakeRefused);
        EXPECT_EQ(error->refused_status(), static_cast<unsigned>(c.status));
        EXPECT_EQ(session::is_auth_rejection(*error), c.auth_rejection);
        EXPECT_EQ(session::is_stale_bundle_signal(*error), c.stale_bundle);
    }
    // Other failures carry no status.
    const auto refused = executor_.block_on(connect_error("ws://127.0.0.1:1/"));
    ASSERT_TRUE(refused.has_value());
    // message() gives the outermost error alone, while one_line() joins the whole chain, as the
    // next test shows.
    EXPECT_EQ(refused->error().message(), "connect failed");
    EXPECT_EQ(refused->kind(), session::SessionError::Kind::Failed);
    EXPECT_EQ(refused->refused_status(), std::nullopt);
    EXPECT_FALSE(session::is_auth_rejection(*refused));
}

// The operator reads this text in the page's banner: it says where to.
TEST_F(Connect, ARefusedConnectionNamesTheHostAndPort) {
    const auto refused = executor_.block_on(connect_error("ws://127.0.0.1:1/"));
    ASSERT_TRUE(refused.has_value());
    const std::string text = refused->one_line();
    // Checks only up to the address, since the reason that follows is the system's text.
    EXPECT_EQ(text.rfind("connect failed: connecting to 127.0.0.1:1: ", 0), 0u) << text;
}

TEST_F(Connect, AHandshakeThatNeverAnswersEndsAtTheLimit) {
    AuthorityPeer peer(json{{"connections", {{{"stall", true}}}}});
    const auto started = Clock::now();
    // The limit has to cover the handshake too, not just the TCP connection, because this peer
    // stalls instead of answering.
    EXPECT_EQ(connect(peer.url(), "tok", 700ms), "connect timeout");
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 1500ms);
}

TEST_F(Connect, TlsVerifiesThePeerAgainstTheTrustStore) {
    // The second argument makes the peer serve TLS. Both connections go to this same peer, so only
    // the trust store differs between them.
    AuthorityPeer peer(json::object(), true);
    {
        // The scope puts the variable back before the other store is set. The second result also
        // shows that the store is read again for each connection.
        ScopedEnv trust("SSL_CERT_FILE", (test_support::test_certs_dir() / "ca.pem").string());
        EXPECT_EQ(connect(peer.url()), "ok");
    }
    ScopedEnv untrusted("SSL_CERT_FILE", (test_support::test_certs_dir() / "other-ca.pem").string());
    const auto failed = connect(peer.url());
    EXPECT_EQ(failed.rfind("connect failed: tls handshake: ", 0), 0u) << failed;
    EXPECT_NE(failed.find("certificate"), std::string::npos) << failed;
}

TEST_F(Connect, StopClosesWithACloseFrameAndAMutePeerIsDroppedWithinTheLimit) {
    // The script has one entry per connection: the first behaves normally, the second goes mute
    // after the handshake.
    AuthorityPeer peer(
        json{{"connections", json::array({json::object(), {{"actions", {{{"do", "mute"}}}}}})}});
    EXPECT_EQ(connect(peer.url()), "ok");
    ASSERT_TRUE(peer.wait_for("closed", 1, 5s));
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(peer.events("closed")[0]["code"], 1000);

    const auto started = Clock::now();
    EXPECT_EQ(connect(peer.url()), "ok");
    // The connection still counts as "ok", as it did open. The time includes connecting, so 800 ms
    // are allowed on top of the close limit.
    EXPECT_LT(Clock::now() - started, session::kCloseLimit + 800ms);
}

TEST(SocketOptions, KeepAliveAndTheUnacknowledgedDataLimit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The options are read back from the kernel, so the test sees what took effect on the socket.
    session::apply_authority_socket_options(fd);
    int keepalive = 0;
    unsigned user_timeout = 0;
    socklen_t size = sizeof keepalive;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size), 0);
    // getsockopt overwrites the size with the length it returned, so it is set again for the
    // second option.
    size = sizeof user_timeout;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &size), 0);
    ::close(fd);
    EXPECT_EQ(keepalive, 1);
    // TCP_USER_TIMEOUT is in milliseconds: unacknowledged data may wait 30 s before the connection
    // is dropped.
    EXPECT_EQ(user_timeout, 30000u);
}

TEST(Ulid, CanonicalTextOrderedByTime) {
    // The first 10 characters hold the 48-bit time and the last 16 the 80 random bits.
    EXPECT_EQ(session::ulid_text(0, {}), "00000000000000000000000000");
    std::array<std::uint8_t, 10> ones{};
    ones.fill(0xFF);
    // 26 characters of 5 bits hold 130 bits, two more than the 128 in use, so the first character
    // cannot exceed 7.
    EXPECT_EQ(session::ulid_text(0xFFFF'FFFF'FFFF, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
    // One millisecond shows in the tenth character, the last of the time part; a one in the last
    // random byte shows in the very last character.
    EXPECT_EQ(session::ulid_text(1, {}), "00000000010000000000000000");
    EXPECT_EQ(session::ulid_text(0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "00000000000000000000000001");
    const auto a = session::new_ulid();
    const auto b = session::new_ulid();
    EXPECT_TRUE(test_support::is_ulid(a)) << a;
    // Both may fall in the same millisecond, so only their difference is checked, not their order.
    EXPECT_NE(a, b);
}

}  // namespace
