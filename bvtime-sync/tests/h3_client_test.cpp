// The HTTP/3 client layer against Debian's ngtcp2 example server (an
// independent HTTP/3 peer) and certificate verification against a test CA.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bvtime_sync/transport/native_wt.hpp"
#include "bvtime_sync/transport/tls_config.hpp"
#include "common_test_support/child_process.hpp"
#include "sync_test_support/free_udp_port.hpp"
#include "sync_test_support/io_run.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "common_test_support/test_tools.hpp"
#include "sync_test_support/wt_test_server.hpp"
#include "transport/wt/h3_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bvtime_sync::transport::wt::H3Client;
using test_support::run_io;

constexpr const char* kExampleServer = "/usr/sbin/gtlsserver";

// Debian's ngtcp2 example server on a free port, serving one small file.
class ExampleServer {
public:
    ExampleServer()
        : port_(test_support::free_udp_port()), root_(test_support::test_certificates().dir / "htdocs") {
        // The directory and file are in place before the process starts, so the first request that
        // gets through can already be answered.
        std::filesystem::create_directories(root_);
        std::ofstream(root_ / "hello.txt") << "hello over h3\n";
        const auto& certs = test_support::test_certificates();
        // The server takes the private key before the certificate. Construction does not wait
        // until the port is open; connect_when_up covers that interval by retrying.
        process_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
            kExampleServer, "-q", "-d", root_.string(), "127.0.0.1", std::to_string(port_),
            certs.leaf_key.string(), certs.leaf_cert.string()});
    }
    [[nodiscard]] std::string url(const std::string& path) const {
        // The path is appended directly after the port, so it must begin with a slash.
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    unsigned short port_;
    std::filesystem::path root_;
    // A pointer lets the process start in the constructor body, after the file has been written.
    std::unique_ptr<test_support::ChildProcess> process_;
};

// Connects, retrying while the freshly started server is not yet listening.
asio::awaitable<std::shared_ptr<H3Client>> connect_when_up(std::string url,
                                                           bvtime_sync::TlsClientConfig tls) {
    // Limits the retrying as a whole, while each attempt has its own deadline of 1 s. The limit is
    // checked only after a failed attempt, so the last one may end somewhat later than 10 s.
    const auto give_up = H3Client::Clock::now() + 10s;
    for (;;) {
        // Every attempt gets a new client, and a failed one is closed before the next is made.
        auto client = H3Client::create(co_await asio::this_coro::executor);
        const common::Status status = co_await client->connect(url, tls, H3Client::Clock::now() + 1s, false);
        if (status) co_return client;
        client->close();
        if (H3Client::Clock::now() >= give_up) {
            // The failure is recorded here, so a caller that receives null only has to stop.
            ADD_FAILURE() << "no connection: " << status.error().message();
            co_return nullptr;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

TEST(H3ClientTest, TheNgtcp2ExampleServerAnswersOurGetAndRefusesWebTransport) {
    RZ_NEEDS_TEST_TOOL(std::filesystem::exists(kExampleServer), "ngtcp2-server");
    ExampleServer server;
    run_io([&]() -> asio::awaitable<void> {
        std::shared_ptr<H3Client> client =
            co_await connect_when_up(server.url("/hello.txt"), test_support::test_ca_tls_config());
        if (!client) co_return;
        auto response = co_await client->get(H3Client::Clock::now() + 3s);
        client->close();
        // The ASSERT macros use a plain return, which a coroutine does not allow; hence an
        // expectation followed by co_return wherever the value is needed afterwards.
        EXPECT_TRUE(response.ok()) << (response ? "" : response.error().message());
        if (!response) co_return;
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->body, "hello over h3\n");

        const auto started = H3Client::Clock::now();
        auto session = co_await bvtime_sync::NativeWebTransport::connect(server.url("/ping"), true, 3000ms);
        // The refusal must come well before the 3 s timeout, which shows that the connection was
        // turned down and did not merely expire.
        EXPECT_LT(H3Client::Clock::now() - started, 1000ms);
        EXPECT_FALSE(session.ok());
        if (session) co_return;
        EXPECT_EQ(session.error().to_string(),
                  "connection failed: the server does not accept QUIC datagrams");
    });
}

// One handshake to try: which certificate the server presents, the host put into the URL, and
// whether the client should connect. The cases below all use the same host and trust settings, so
// the certificate alone decides the outcome.
struct VerifyCase {
    enum class Served { CaSigned, WrongHost, SelfSigned };
    const char* name;
    Served served;
    std::string host;
    bool connects;
};

TEST(H3ClientTest, VerificationAcceptsOnlyACertificateThatChainsToTheTrustAnchors) {
    const auto& certs = test_support::test_certificates();
    const std::vector<VerifyCase> cases = {
        {"signed by the trusted CA, IP address in the certificate", VerifyCase::Served::CaSigned, "127.0.0.1",
         true},
        {"signed by the trusted CA for another host", VerifyCase::Served::WrongHost, "127.0.0.1", false},
        {"self-signed", VerifyCase::Served::SelfSigned, "127.0.0.1", false},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The chosen pair is a temporary holding copies of both paths; binding it to a const
        // reference keeps cert and key alive until the end of the iteration.
        const auto& [cert, key] = c.served == VerifyCase::Served::CaSigned
                                      ? std::pair(certs.leaf_cert, certs.leaf_key)
                                  : c.served == VerifyCase::Served::WrongHost
                                      ? std::pair(certs.wrong_host_cert, certs.wrong_host_key)
                                      : std::pair(certs.self_cert, certs.self_key);
        // The certificate is fixed at construction, so each case starts its own server.
        test_support::WtTestServer server(cert, key);
        run_io([&]() -> asio::awaitable<void> {
            auto client = H3Client::create(co_await asio::this_coro::executor);
            const common::Status status = co_await client->connect(
                server.url(c.host), test_support::test_ca_tls_config(), H3Client::Clock::now() + 3s, true);
            client->close();
            EXPECT_EQ(status.ok(), c.connects) << (status ? "" : status.error().message());
            if (!c.connects && !status) {
                // The reason is checked too, since a timeout or an unreachable server would also
                // fail to connect and could pass for a rejected certificate.
                EXPECT_NE(status.error().message().find("certificate"), std::string::npos)
                    << status.error().message();
            }
        });
    }
}

TEST(H3ClientTest, ThePublicRootsDoNotVouchForATestCertificate) {
    const auto& certs = test_support::test_certificates();
    test_support::WtTestServer server(certs.leaf_cert, certs.leaf_key);
    run_io([&]() -> asio::awaitable<void> {
        auto refused = co_await bvtime_sync::NativeWebTransport::connect(server.url(), false, 3000ms);
        EXPECT_FALSE(refused.ok());
        // Same server, same certificate, only the flag differs. That this attempt succeeds shows
        // that the first was refused over trust and not because the server was down.
        auto accepted = co_await bvtime_sync::NativeWebTransport::connect(server.url(), true, 3000ms);
        EXPECT_TRUE(accepted.ok()) << (accepted ? "" : accepted.error().to_string());
    });
}

}  // namespace
