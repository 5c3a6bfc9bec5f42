// The one TLS client set-up: a handshake against a local server for each way
// a peer can be named and each way its certificate can be wrong.
#include "common/tls_client.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common_test_support/openssl_certificates.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves one TLS handshake with the given certificate on 127.0.0.1, for at
// most 10 s, and reports the SNI name the client sent ("" for none).
class OneHandshakeServer {
public:
    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor returns, so a client can connect at once, even before the thread runs.
    OneHandshakeServer(const std::filesystem::path& cert, const std::filesystem::path& key)
        : context_(server_context(cert, key)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          stream_(io_, context_) {
        // Queued before the thread starts, because run_for returns immediately when there is no
        // work. The handler captures this, so the object must stay in place.
        acceptor_.async_accept(stream_.next_layer(), [this](const boost::system::error_code& ec) {
            if (ec) return;
            // The result is ignored on purpose of the test: a client that refuses the certificate
            // makes this handshake fail, and the client's side reports why.
            stream_.async_handshake(asio::ssl::stream_base::server, [](const boost::system::error_code&) {});
        });
        // Ends when the accept and handshake are done or after the time limit, so a client that
        // never connects cannot block the join for good.
        thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(10)); });
    }
    // sni() may have joined already; a thread that is still joinable when destroyed would end the
    // program.
    ~OneHandshakeServer() {
        if (thread_.joinable()) thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // Once the handshake has ended.
    std::string sni() {
        // Waiting first means the stream is no longer used by the other thread. Call this once per
        // server, since joining a second time throws.
        thread_.join();
        const char* name = SSL_get_servername(stream_.native_handle(), TLSEXT_NAMETYPE_host_name);
        return name ? name : "";
    }

private:
    // Static because it runs in the initialiser list, before the other members exist.
    static asio::ssl::context server_context(const std::filesystem::path& cert,
                                             const std::filesystem::path& key) {
        asio::ssl::context context(asio::ssl::context::tls_server);
        context.use_certificate_chain_file(cert.string());
        context.use_private_key_file(key.string(), asio::ssl::context::pem);
        return context;
    }

    // Declaration order is construction order: acceptor_ and stream_ need io_, and stream_ needs
    // context_, so those two come first and are destroyed last.
    asio::io_context io_;
    asio::ssl::context context_;
    tcp::acceptor acceptor_;
    asio::ssl::stream<tcp::socket> stream_;
    std::thread thread_;
};

// "ok" or the failure's text, after a handshake with `host` named as the peer.
std::string handshake(const std::string& host, unsigned short port) {
    auto context = common::tls::client_context();
    if (!context) return context.error().one_line();
    asio::io_context io;
    asio::ssl::stream<tcp::socket> stream(io, **context);
    // This overload throws if the connection fails, so a TCP problem does not appear as a TLS
    // outcome.
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Has to come before the handshake, because the SNI name travels in the client's first message
    // and the certificate is checked during the handshake.
    if (auto named = common::tls::name_peer(stream.native_handle(), host); !named)
        return named.error().one_line();
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    // Takes the SSL handle besides the error code; the cases below expect the certificate's own
    // fault in the text, such as "hostname mismatch".
    if (ec) return common::tls::handshake_failure(ec, stream.native_handle()).one_line();
    return "ok";
}

TEST(TlsClient, VerifiesTheServerByNameOrAddressAgainstTheTrustStore) {
    const auto& certs = test_support::test_certificates();
    // Set before the loop because handshake() builds a new client context each time, and that must
    // find the test CA.
    test_support::ScopedEnv trust("SSL_CERT_FILE", certs.ca_cert.string());
    struct Case {
        const char* what;
        std::filesystem::path cert;
        std::filesystem::path key;
        std::string host;
        std::string outcome;  // "ok" or a part of the failure's text
        std::string sni;
    };
    // The two wrong-host rows use the same certificate and differ in how the peer is named, which
    // changes both the error text and whether SNI is sent.
    const Case cases[] = {
        {"trusted, by name", certs.leaf_cert, certs.leaf_key, "localhost", "ok", "localhost"},
        {"trusted, by IP literal (no SNI)", certs.leaf_cert, certs.leaf_key, "127.0.0.1", "ok", ""},
        {"untrusted", certs.self_cert, certs.self_key, "localhost", "self-signed certificate", "localhost"},
        {"wrong host", certs.wrong_host_cert, certs.wrong_host_key, "localhost", "hostname mismatch",
         "localhost"},
        {"IP literal the certificate does not name", certs.wrong_host_cert, certs.wrong_host_key, "127.0.0.1",
         "IP address mismatch", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each row, as one accepts a single connection.
        OneHandshakeServer server(c.cert, c.key);
        const std::string outcome = handshake(c.host, server.port());
        if (c.outcome == "ok") {
            EXPECT_EQ(outcome, "ok");
        } else {
            // rfind with position 0 can match only at the start, so this tests for the prefix.
            EXPECT_EQ(outcome.rfind("tls handshake: ", 0), 0u) << outcome;
            EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
        }
        // Also checked after a refused certificate: the server has the name from the client's
        // first message, before the client judges the certificate.
        EXPECT_EQ(server.sni(), c.sni);
    }
}

}  // namespace
