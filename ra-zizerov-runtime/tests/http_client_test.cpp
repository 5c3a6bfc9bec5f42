/*
 * Runs the HTTP client against scripted peers on the local machine and checks URL splitting,
 * certificate verification, redirects, interim responses, the body cap, the time limit and the
 * error texts. Most tests call run(), which blocks on exchange(): it creates a client, sends one
 * request, reads the body past a counting observer and folds the result into an Outcome. A peer's
 * script maps a method and path to its answers, and the peer records the requests it received. The
 * fixture supplies the trusted test authority and the executor.
 */
#include "bv_gateway_runtime/support/http/client.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/support/executor.hpp"
#include "bv_gateway_runtime/support/http/url.hpp"
#include "support/timeout_scale.hpp"
#include "runtime_test_support/http_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bv_gateway_runtime::Executor;
using bv_gateway_runtime::http::Body;
using bv_gateway_runtime::http::Client;
using bv_gateway_runtime::http::ClientOptions;
using bv_gateway_runtime::http::parse_url;
using bv_gateway_runtime::http::Request;
using test_support::HttpPeer;
using test_support::ScopedEnv;
using json = nlohmann::json;

const json kOk = json::parse(R"({"GET /x": [{"status": 200, "body": "ok"}]})");

// A response head and an error can both be present: when the body read fails, sent stays true and
// status is set while error holds the reason. Tests that need the whole exchange to succeed have
// to look at more than sent.
struct Outcome {
    bool sent = false;
    unsigned status = 0;
    std::string error;  // the send or body error, one line
    Body body;
    std::uint64_t observed = 0;
};

// Options and request are taken by value, so the coroutine frame owns them across every
// suspension.
asio::awaitable<Outcome> exchange(ClientOptions options, Request request, bool read_body) {
    Outcome out;
    auto client = Client::create(options);
    if (!client) {
        out.error = client.error().one_line();
        co_return out;
    }
    auto response = co_await client->send(request);
    if (!response) {
        out.error = response.error().one_line();
        co_return out;
    }
    out.sent = true;
    out.status = response->status();
    if (!read_body) co_return out;
    // The observer refers to a local of this frame. That is sound only because read_body must be
    // finished with the observer by the time it returns, a rule that the endless-body test below
    // checks.
    std::function<void(std::string_view)> observe = [&](std::string_view piece) {
        out.observed += piece.size();
    };
    auto body = co_await response->read_body(std::move(observe));
    if (!body) {
        out.error = body.error().one_line();
        co_return out;
    }
    // Moved only on success, so a failed read leaves an empty body beside the status.
    out.body = std::move(*body);
    co_return out;
}

Outcome run(Executor& executor, ClientOptions options, Request request, bool read_body = true) {
    return executor.block_on(exchange(options, std::move(request), read_body));
}

class HttpClientTest : public ::testing::Test {
protected:
    // SSL_CERT_FILE is the variable OpenSSL reads for its default trusted certificates. Declared
    // before the executor, it is set before the executor is built and outlasts it, so the
    // environment does not change under running threads.
    ScopedEnv trust_{"SSL_CERT_FILE", (test_support::test_certs_dir() / "ca.pem").string()};
    Executor executor_;
};

TEST(HttpUrl, SplitsAbsoluteHttpUrlsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool tls;
        const char* host;
        unsigned port;
        const char* target;
        const char* host_header;
    };
    // A port equal to the scheme's default is left out of the Host header even when the URL spells
    // it out, and an empty port after the colon means the default. The fragment is dropped but the
    // query kept, scheme and host are matched in lower case, and an IPv6 address loses its
    // brackets as a host to connect to but keeps them in the header.
    const Case good[] = {
        {"https://edge.brenovalt.example", true, "edge.brenovalt.example", 443, "/",
         "edge.brenovalt.example"},
        {"http://127.0.0.1:8080/a/b?c=1&d", false, "127.0.0.1", 8080, "/a/b?c=1&d", "127.0.0.1:8080"},
        {"https://h.example:443/p", true, "h.example", 443, "/p", "h.example"},
        {"http://h.example:/p#frag", false, "h.example", 80, "/p", "h.example"},
        {"http://[::1]:9130/x", false, "::1", 9130, "/x", "[::1]:9130"},
        {"HTTPS://Mixed.Example/", true, "mixed.example", 443, "/", "mixed.example"},
    };
    for (const auto& c : good) {
        auto url = parse_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().one_line();
        EXPECT_EQ(url->tls, c.tls) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->target, c.target) << c.text;
        EXPECT_EQ(url->host_header, c.host_header) << c.text;
    }
    // Refused for having no scheme, another scheme, an empty host, or a port above 65535.
    for (const char* bad : {"", "/device/gateway/authority-token", "ftp://h.example/x", "http:///x",
                            "http://h.example:99999/", "https://", "not a url"}) {
        EXPECT_FALSE(parse_url(bad)) << bad;
    }
}

TEST_F(HttpClientTest, GetsAndPostsOverVerifiedTls) {
    HttpPeer peer(json::parse(R"({"GET /hello": [{"status": 200, "body": "hi there"}],
                                 "POST /submit": [{"status": 201, "body": "{}"}]})"),
                  HttpPeer::Tls::Good);
    auto got = run(executor_, {}, Request{"GET", peer.origin() + "/hello", std::nullopt});
    ASSERT_TRUE(got.sent) << got.error;
    EXPECT_EQ(got.status, 200U);
    EXPECT_EQ(got.body.bytes, "hi there");

    auto posted = run(executor_, {}, Request{"POST", peer.origin() + "/submit", std::string(R"({"k":"v"})")});
    ASSERT_TRUE(posted.sent) << posted.error;
    EXPECT_EQ(posted.status, 201U);

    // Wait until the peer has recorded both requests; indexing the list before that could reach
    // past its end.
    ASSERT_TRUE(peer.wait_for_requests(2, 5s));
    const auto requests = peer.requests();
    EXPECT_EQ(requests[0]["headers"]["host"], "localhost:" + std::to_string(peer.port()));
    // The content type goes with a body, so a GET without one must not carry it.
    EXPECT_FALSE(requests[0]["headers"].contains("content-type"));
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "ra-zizerov/0.1.4");
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_EQ(requests[1]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[1]["body"], R"({"k":"v"})");
}

TEST_F(HttpClientTest, RefusesAPeerWhoseCertificateIsUntrustedOrForAnotherHost) {
    for (auto tls : {HttpPeer::Tls::Untrusted, HttpPeer::Tls::WrongHost}) {
        // The answer is scripted although it must not arrive: a client that skipped verification
        // would get a 200 and fail the check on sent.
        HttpPeer peer(json::parse(R"({"GET /x": [{"status": 200, "body": "secret"}]})"), tls);
        auto got = run(executor_, {}, Request{"GET", peer.origin() + "/x", std::nullopt});
        EXPECT_FALSE(got.sent);
        EXPECT_NE(got.error.find("error sending request for url (" + peer.origin() + "/x): tls handshake"),
                  std::string::npos)
            << got.error;
        // The two certificates fail for different reasons, one on the name and the other on trust,
        // and the message has to tell them apart. Matching only a fragment leaves the rest of the
        // library's wording open.
        EXPECT_NE(got.error.find(tls == HttpPeer::Tls::WrongHost ? "hostname mismatch" : "certificate"),
                  std::string::npos)
            << got.error;
    }
}

TEST_F(HttpClientTest, VerifiesAnAddressAgainstTheCertificatesAddresses) {
    HttpPeer peer(kOk, HttpPeer::Tls::Good);
    auto by_address =
        run(executor_, {},
            Request{"GET", "https://127.0.0.1:" + std::to_string(peer.port()) + "/x", std::nullopt});
    EXPECT_TRUE(by_address.sent) << by_address.error;

    HttpPeer wrong(kOk, HttpPeer::Tls::WrongHost);
    auto mismatch =
        run(executor_, {},
            Request{"GET", "https://127.0.0.1:" + std::to_string(wrong.port()) + "/x", std::nullopt});
    EXPECT_FALSE(mismatch.sent);
    EXPECT_NE(mismatch.error.find("IP address mismatch"), std::string::npos) << mismatch.error;
}

TEST_F(HttpClientTest, FollowsNoRedirect) {
    // The redirect's target is scripted as well, so a client that followed it would end with 200
    // and a second recorded request.
    HttpPeer peer(json::parse(R"({"POST /start": [{"status": 302, "headers": {"Location": "/elsewhere"}}],
                                 "POST /elsewhere": [{"status": 200, "body": "moved"}]})"));
    auto got = run(executor_, {}, Request{"POST", peer.origin() + "/start", std::string("{}")});
    ASSERT_TRUE(got.sent) << got.error;
    EXPECT_EQ(got.status, 302U);
    // Gives a wrongly sent second request time to arrive; counting at once could miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.requests().size(), 1U);
}

TEST_F(HttpClientTest, SkipsInterimAnswersUpToALimitAndTakesTheFinalOne) {
    const auto interims = [](const std::vector<int>& statuses) {
        json out = json::array();
        for (int status : statuses)
            out.push_back({{"status", status}});
        return out;
    };
    json hints = interims({100, 103});
    // Headers on the 103 answer check that the client skips the whole interim head and does not
    // take its fields for the start of the final response.
    hints[1]["headers"] = {{"Link", "</style.css>; rel=preload; as=style"}, {"X-Hint", "1"}};
    struct Case {
        std::string method;
        std::string path;
        json interim;
        int final_status;
        std::string expected;  // "<status> <body>" or the send error's tail
    };
    // Sixteen interim answers are still allowed and the seventeenth ends the exchange, even though
    // a final 200 is scripted after it. The 101 case expects a trailing space because its outcome
    // is the status, a space and an empty body: the scripted final answer is not read.
    const std::vector<Case> cases = {
        {"GET", "/continue", interims({100}), 200, "200 final"},
        {"GET", "/hints", hints, 200, "200 final"},
        {"POST", "/posted", interims({100}), 201, "201 final"},
        {"GET", "/processing", interims({102, 100}), 404, "404 final"},
        {"GET", "/at-limit", interims(std::vector<int>(16, 100)), 200, "200 final"},
        {"GET", "/over-limit", interims(std::vector<int>(17, 103)), 200,
         "reading the response head: more than 16 interim responses"},
        // Nothing asks to switch protocols: a 101 is the (unexpected) final status.
        {"GET", "/switching", interims({101}), 200, "101 "},
    };
    // One peer serves all cases, so each method and path pair must be unique or a later case would
    // replace an earlier script.
    json script = json::object();
    for (const auto& c : cases) {
        // Reading the braces from outside in: the list of array elements, the single answer
        // object, then its key and value pairs.
        script[c.method + " " + c.path] =
            json::array({{{"interim", c.interim}, {"status", c.final_status}, {"body", "final"}}});
    }
    HttpPeer peer(script, HttpPeer::Tls::Good);
    for (const auto& c : cases) {
        const std::string url = peer.origin() + c.path;
        const std::optional<std::string> body =
            c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt;
        auto got = run(executor_, {}, Request{c.method, url, body});
        // Folds success and failure into one string, so the table needs only one column for what
        // is expected.
        const std::string outcome = got.sent ? std::to_string(got.status) + " " + got.body.bytes : got.error;
        if (got.sent) {
            EXPECT_EQ(outcome, c.expected) << c.path;
            EXPECT_EQ(got.error, "") << c.path;
        } else {
            EXPECT_EQ(outcome, "error sending request for url (" + url + "): " + c.expected) << c.path;
        }
    }
}

TEST_F(HttpClientTest, StoresUpToTheCapButCountsAndShowsEveryByte) {
    HttpPeer peer(json::parse(R"({"GET /big": [{"status": 200, "body": "x", "pad_to": 100000}]})"));
    ClientOptions options;
    options.body_cap = 1000;
    auto got = run(executor_, options, Request{"GET", peer.origin() + "/big", std::nullopt});
    ASSERT_TRUE(got.sent) << got.error;
    // The cap limits what is kept, not what is read: of 100000 bytes the first 1000 are stored,
    // while total_size and the observer still account for them all.
    EXPECT_EQ(got.body.bytes.size(), 1000U);
    EXPECT_EQ(got.body.bytes.front(), 'x');
    EXPECT_EQ(got.body.total_size, 100000U);
    EXPECT_TRUE(got.body.truncated());
    EXPECT_EQ(got.observed, 100000U);
}

TEST_F(HttpClientTest, OneTimeLimitCoversTheHeadAndTheBody) {
    HttpPeer peer(json::parse(R"({"GET /slow-head": [{"status": 200, "delay_s": 5}],
                                 "GET /slow-body": [{"status": 200, "body": "late", "body_delay_s": 5}],
                                 "GET /slow-final": [{"interim": [{"status": 100}], "status": 200, "delay_s": 5}]})"));
    ClientOptions options;
    // The peer delays by 5 s and the checks allow 2 s, so a pass means the 400 ms limit ended the
    // wait, with room for a slow machine.
    options.timeout = 400ms;

    auto started = std::chrono::steady_clock::now();
    auto head = run(executor_, options, Request{"GET", peer.origin() + "/slow-head", std::nullopt});
    EXPECT_FALSE(head.sent);
    EXPECT_EQ(head.error,
              "error sending request for url (" + peer.origin() + "/slow-head): operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    started = std::chrono::steady_clock::now();
    auto body = run(executor_, options, Request{"GET", peer.origin() + "/slow-body", std::nullopt});
    // The head arrives at once and only the body is late, so the request counts as sent and the
    // timeout is reported by the body read instead.
    EXPECT_TRUE(body.sent);
    EXPECT_EQ(body.status, 200U);
    EXPECT_EQ(body.error, "error reading response body: operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // An interim answer in time does not extend the wait for the final one.
    started = std::chrono::steady_clock::now();
    auto final_head = run(executor_, options, Request{"GET", peer.origin() + "/slow-final", std::nullopt});
    EXPECT_FALSE(final_head.sent);
    EXPECT_EQ(final_head.error,
              "error sending request for url (" + peer.origin() + "/slow-final): operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A body still pouring in when the time limit passes, read on the worker
// threads as the program reads: the reader stops waiting while the observer
// (which may touch the reader's own state, gone once it has returned) is busy
// with a piece on another thread. No call of the observer may outlast the
// reader's wait, and none may come after it.
TEST_F(HttpClientTest, TheBodyObserverIsDoneWithOnceTheTimeLimitHasCutTheReadShort) {
    // The peer streams for 30 s against a limit of 1 s, so the read is meant to end by timeout and
    // not by reaching the end of the body.
    HttpPeer peer(json::parse(R"({"GET /endless": [{"status": 200, "stream_s": 30}]})"));
    // Held through a shared pointer that the observer copies: a call that came too late must still
    // find live counters to record itself in.
    struct Seen {
        std::atomic<bool> returned{false};
        std::atomic<std::uint64_t> pieces{0};
        std::atomic<std::uint64_t> ended_after_return{0};
    };
    // The overlap of time limit and observer depends on timing, so several attempts give it more
    // chances to show.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto seen = std::make_shared<Seen>();
        // This lambda coroutine captures by reference, which holds only because the closure is a
        // named local that lives until block_on has returned.
        auto read = [&]() -> asio::awaitable<std::string> {
            ClientOptions options;
            options.timeout = 1s;  // the head comes well within it on a loaded machine
            auto client = Client::create(options);
            if (!client) co_return client.error().one_line();
            // Built before co_await: GCC 12 mishandles braced temporaries inside a co_await expression.
            Request request{"GET", peer.origin() + "/endless", std::nullopt};
            auto response = co_await client->send(std::move(request));
            if (!response) co_return response.error().one_line();
            // Each piece takes a while: the limit passes during one of them.
            std::function<void(std::string_view)> observe = [seen](std::string_view) {
                ++seen->pieces;
                std::this_thread::sleep_for(20ms);
                // Checked after the sleep, so it counts both a call that began before the reader
                // returned and ended after it, and a call that began too late.
                if (seen->returned) ++seen->ended_after_return;
            };
            auto body = co_await response->read_body(std::move(observe));
            seen->returned = true;
            co_return body ? std::string("the endless body ended") : body.error().one_line();
        };
        // block_on alone would run the read on the test's own thread. Spawning it on the worker
        // executor lets the reader and the observer be on different threads.
        auto on_workers = [&]() -> asio::awaitable<std::string> {
            auto reading = read();
            co_return co_await asio::co_spawn(executor_.worker_executor(), std::move(reading), asio::use_awaitable);
        };
        EXPECT_EQ(executor_.block_on(on_workers()), "error reading response body: operation timed out");
        // Without at least one piece seen, the zero checked below would prove nothing.
        EXPECT_GT(seen->pieces.load(), 0U);
        // The connection is closed by now or soon; nothing more reaches the observer.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(seen->ended_after_return.load(), 0U) << "attempt " << attempt;
    }
}

TEST_F(HttpClientTest, TheTimeoutScaleShortensEveryLimit) {
    HttpPeer peer(json::parse(R"({"GET /slow": [{"status": 200, "delay_s": 5}]})"));
    // The scale turns the 10 s limit into 100 ms. Unscaled, the peer's answer would come after 5 s
    // and the request would succeed, so both checks below depend on the scale.
    bv_gateway_runtime::support::ScopedTimeoutScale faster(0.01);
    ClientOptions options;
    options.timeout = 10s;
    const auto started = std::chrono::steady_clock::now();
    auto got = run(executor_, options, Request{"GET", peer.origin() + "/slow", std::nullopt});
    EXPECT_FALSE(got.sent);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(HttpClientTest, ReportsUnusableUrlsAndUnreachablePeers) {
    // A bare path fails while the URL is being split, so the error is of the builder kind and no
    // connection is attempted.
    auto relative = run(executor_, {}, Request{"POST", "/device/gateway/authority-token", std::string("{}")});
    EXPECT_FALSE(relative.sent);
    EXPECT_EQ(relative.error,
              "builder error for url (/device/gateway/authority-token): relative URL without a base");

    // A port bound but not listening refuses connections, and stays ours (no
    // test running beside this one can take it) while the socket is open.
    asio::io_context context;
    asio::ip::tcp::acceptor reserved(context);
    reserved.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which is then read back from the socket.
    reserved.bind({asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t closed_port = reserved.local_endpoint().port();
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    auto refused = run(executor_, {}, Request{"GET", url, std::nullopt});
    EXPECT_FALSE(refused.sent);
    // Only the start of the message is compared, because the reason for the refused connection is
    // worded by the system.
    EXPECT_EQ(refused.error.rfind("error sending request for url (" + url + "): connecting to 127.0.0.1:", 0),
              0U)
        << refused.error;
}

}  // namespace
