/*
 * Checks the exchange of a device token for an authority bundle: how the HTTP answer, the JSON
 * body and the base URL each decide the outcome. Every result is flattened to one line of text, so
 * a table row can compare a bundle, a revocation or a whole error chain with a plain string. The
 * network tests run the real coroutine on an executor against a local TLS peer that answers from a
 * script keyed by method and path. The body reader and the URL settings are called directly, with
 * no peer.
 */
#include "bv_gateway_runtime/provision/exchange.hpp"

#include <gtest/gtest.h>

#include "bv_gateway_runtime/support/executor.hpp"
#include "support/timeout_scale.hpp"
#include "runtime_test_support/http_peer.hpp"

namespace {

namespace asio = boost::asio;
namespace provision = bv_gateway_runtime::provision;
using namespace std::chrono_literals;
using bv_gateway_runtime::ExchangeBundle;
using bv_gateway_runtime::ExchangeOutcome;
using bv_gateway_runtime::ExchangeRevoked;
using bv_gateway_runtime::Executor;
using test_support::HttpPeer;
using test_support::ScopedEnv;
using json = nlohmann::json;

// Every field differs from the others, so a swapped pair would show in the expected text.
const std::string kBundle =
    R"({"token":"tok","authority_url":"wss://a.example/ws","display_id":"d-1","connector_id":"c-1","expires_in":600})";

// The outcome as text: "bundle token|url|display|connector|expires", "revoked" or "error: " and the chain.
asio::awaitable<std::string> exchange_text(std::string base, std::string token) {
    // Both strings are taken by value and live in the coroutine frame, so they stay valid across
    // suspensions whatever the caller passed.
    auto outcome = co_await provision::exchange_authority_token(std::move(base), std::move(token));
    if (!outcome) co_return "error: " + outcome.error().one_line();
    if (std::holds_alternative<ExchangeRevoked>(*outcome)) co_return "revoked";
    // The error and the revocation have returned by now; std::get would throw if the outcome held
    // anything but a bundle.
    const auto& b = std::get<ExchangeBundle>(*outcome);
    co_return "bundle " + b.token + "|" + b.authority_url + "|" + b.display_id + "|" + b.connector_id + "|" +
        std::to_string(b.expires_in);
}

// Uses the same bundle layout as exchange_text but skips HTTP, so the errors come without the
// "exchange response shape" prefix.
std::string read_text(const std::string& body) {
    auto bundle = provision::read_exchange_bundle(body);
    if (!bundle) return "error: " + bundle.error().one_line();
    return "bundle " + bundle->token + "|" + bundle->authority_url + "|" + bundle->display_id + "|" +
           bundle->connector_id + "|" + std::to_string(bundle->expires_in);
}

class Exchange : public ::testing::Test {
protected:
    // Blocks until the exchange has ended, so consecutive calls in a test reach the peer one after
    // the other.
    std::string exchange(const std::string& base, const std::string& token = "device-token") {
        return executor_.block_on(exchange_text(base, token));
    }

    // Declared before the executor, so the test CA is in the environment before the executor is
    // built and is withdrawn only after it is destroyed.
    ScopedEnv trust_{"SSL_CERT_FILE", (test_support::test_certs_dir() / "ca.pem").string()};
    Executor executor_;
};

TEST_F(Exchange, StatusTable) {
    const json kContinue = json::array({{{"status", 100}}});
    const json kContinueThenHints = json::array(
        {{{"status", 100}}, {{"status", 103}, {"headers", {{"Link", "</s.css>; rel=preload; as=style"}}}}});
    struct Case {
        unsigned status;
        std::string body;
        std::string expected;
        json interim = json::array();  // sent before the final answer
    };
    // Only 200 has its body read. 410 means revoked even when the body is not JSON, and other
    // statuses, 201 and 204 included, become errors carrying the number. Interim 1xx answers must
    // not change the result of the final one.
    const std::vector<Case> cases = {
        {200, kBundle, "bundle tok|wss://a.example/ws|d-1|c-1|600"},
        {410, kBundle, "revoked"},
        {410, "not json", "revoked"},
        {201, kBundle, "error: exchange HTTP 201"},
        {204, "", "error: exchange HTTP 204"},
        {302, kBundle, "error: exchange HTTP 302"},
        {401, kBundle, "error: exchange HTTP 401"},
        {503, "", "error: exchange HTTP 503"},
        {200, "", "error: exchange response shape: EOF while parsing a value at line 1 column 0"},
        {200, kBundle, "bundle tok|wss://a.example/ws|d-1|c-1|600", kContinue},
        {200, kBundle, "bundle tok|wss://a.example/ws|d-1|c-1|600", kContinueThenHints},
        {410, kBundle, "revoked", kContinue},
        {503, "", "error: exchange HTTP 503", kContinueThenHints},
    };
    // One peer serves every case, each under its own base path "/c<n>".
    json script = json::object();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Case 3, for example, is served at "/c3/device/gateway/authority-token", so the index
        // ties each answer to its row.
        script["POST /c" + std::to_string(i) + "/device/gateway/authority-token"] = json::array(
            {{{"status", cases[i].status}, {"body", cases[i].body}, {"interim", cases[i].interim}}});
    }
    HttpPeer peer(script, HttpPeer::Tls::Good);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(exchange(peer.origin() + "/c" + std::to_string(i)), cases[i].expected)
            << cases[i].status << " " << cases[i].body << " after " << cases[i].interim.dump();
    }
}

TEST_F(Exchange, SendsTheTokenInTheBodyOnlyToTheJoinedUrl) {
    HttpPeer peer(
        json{{"POST /device/gateway/authority-token", {{{"status", 200}, {"body", kBundle}}}},
             {"POST /edge/v2/device/gateway/authority-token", {{{"status", 200}, {"body", kBundle}}}}},
        HttpPeer::Tls::Good);
    // All trailing slashes of the base go before the path is joined; "///" must not leave an empty
    // path segment.
    EXPECT_EQ(exchange(peer.origin() + "///", "secret-device-token"),
              "bundle tok|wss://a.example/ws|d-1|c-1|600");
    EXPECT_EQ(exchange(peer.origin() + "/edge/v2/"), "bundle tok|wss://a.example/ws|d-1|c-1|600");
    // An empty token is still sent; it is not refused locally.
    EXPECT_EQ(exchange(peer.origin(), ""), "bundle tok|wss://a.example/ws|d-1|c-1|600");
    // Waiting first, and asserting, keeps the indexing below within the three recorded requests.
    ASSERT_TRUE(peer.wait_for_requests(3, 5s));
    const auto requests = peer.requests();
    EXPECT_EQ(requests[0]["path"], "/device/gateway/authority-token");
    EXPECT_EQ(requests[0]["body"], R"({"device_token":"secret-device-token"})");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    // Searches the dump of all the headers, so the token would be found under whatever name it was
    // sent.
    EXPECT_EQ(requests[0]["headers"].dump().find("secret-device-token"), std::string::npos);
    EXPECT_EQ(requests[1]["path"], "/edge/v2/device/gateway/authority-token");
    EXPECT_EQ(requests[2]["body"], R"({"device_token":""})");
}

TEST_F(Exchange, UnusableBaseUrlsAndSlowAnswers) {
    EXPECT_EQ(
        exchange(""),
        "error: exchange unreachable: builder error for url (/device/gateway/authority-token): relative URL "
        "without a base");
    EXPECT_EQ(exchange("ftp://edge.example").rfind("error: exchange unreachable: builder error", 0), 0U);

    // Both delays of 12 s exceed the 10 s limit even unscaled, so the timeout comes before the
    // answer is complete.
    HttpPeer peer(json::parse(R"({"POST /slow-head/device/gateway/authority-token": [{"delay_s": 12}],
        "POST /slow-body/device/gateway/authority-token": [{"status": 200, "body": "{}", "body_delay_s": 12}]})"),
                  HttpPeer::Tls::Good);
    bv_gateway_runtime::support::ScopedTimeoutScale faster(0.05);  // 10 s becomes 0.5 s
    EXPECT_EQ(exchange(peer.origin() + "/slow-head"),
              "error: exchange unreachable: error sending request for url (" + peer.origin() +
                  "/slow-head/device/gateway/authority-token): operation timed out");
    // The status had already arrived, so a timeout here counts as a failure to read the response,
    // not as an unreachable host.
    EXPECT_EQ(exchange(peer.origin() + "/slow-body"),
              "error: exchange response shape: error reading response body: operation timed out");
}

TEST(ExchangeBundleReader, ShapeTable) {
    // A missing expires_in gives 86400, while an explicit 0 is kept and null is an error. The
    // largest u64 passes unchanged, and unknown fields such as "x" are ignored. An array is read
    // by position, with only the fifth element optional. Columns count from 1 to the last
    // character read: `{"token":null` ends at column 13.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"token":"t","authority_url":"u","display_id":"d","connector_id":"c"})", "bundle t|u|d|c|86400"},
        {R"({"token":"t","authority_url":"u","display_id":"d","connector_id":"c","expires_in":0,"x":[1]})",
         "bundle t|u|d|c|0"},
        {R"({"token":" t ","authority_url":"","display_id":"","connector_id":""})", "bundle  t ||||86400"},
        {R"({"token":"t","authority_url":"u","display_id":"d","connector_id":"c","expires_in":18446744073709551615})",
         "bundle t|u|d|c|18446744073709551615"},
        {R"(["t","u","d","c"])", "bundle t|u|d|c|86400"},
        {R"(["t","u","d","c",5])", "bundle t|u|d|c|5"},
        {R"({"token":"t","authority_url":"u","display_id":"d"})",
         "error: missing field `connector_id` at line 1 column 50"},
        {R"({"authority_url":"u","display_id":"d"})", "error: missing field `token` at line 1 column 38"},
        {R"({"token":"t","authority_url":"u","display_id":"d","connector_id":"c","expires_in":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 84"},
        {R"({"token":"t","authority_url":"u","display_id":"d","connector_id":"c","expires_in":1.5})",
         "error: invalid type: floating point `1.5`, expected u64 at line 1 column 85"},
        {R"({"token":"t","authority_url":"u","display_id":"d","connector_id":"c","expires_in":null})",
         "error: invalid type: null, expected u64 at line 1 column 86"},
        {R"({"token":null,"authority_url":"u","display_id":"d","connector_id":"c"})",
         "error: invalid type: null, expected a string at line 1 column 13"},
        {R"({"token":"t","token":"t"})", "error: duplicate field `token` at line 1 column 20"},
        {R"("bundle")",
         "error: invalid type: string \"bundle\", expected struct ExchangeBundle at line 1 column 8"},
        {R"(["t","u","d"])",
         "error: invalid length 3, expected struct ExchangeBundle with 5 elements at line 1 column 13"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(read_text(body), expected) << body;
}

TEST(ExchangeSettings, BootstrapUrlComesFromTheEnvironmentWhenUsable) {
    {
        ScopedEnv unset("BV_GATEWAY_BOOTSTRAP", std::nullopt);
        EXPECT_EQ(provision::bootstrap_url(), "https://edge.brenovalt.example");
    }
    {
        // A variable set to the empty string counts as unset.
        ScopedEnv empty("BV_GATEWAY_BOOTSTRAP", "");
        EXPECT_EQ(provision::bootstrap_url(), "https://edge.brenovalt.example");
    }
    {
        // The byte 0xFF cannot occur in valid UTF-8, so the value is passed over for the default.
        ScopedEnv invalid("BV_GATEWAY_BOOTSTRAP", "https://\xFF.example");
        EXPECT_EQ(provision::bootstrap_url(), "https://edge.brenovalt.example");
    }
    ScopedEnv set("BV_GATEWAY_BOOTSTRAP", " https://edge.test// ");
    // A usable value comes back untouched, blanks and slashes included; trimming slashes is left
    // to join_url.
    EXPECT_EQ(provision::bootstrap_url(), " https://edge.test// ");
    EXPECT_EQ(provision::join_url("https://edge.test//", "/device/x"), "https://edge.test/device/x");
    // An empty base leaves just the path, which is why exchange("") reports a relative URL without
    // a base.
    EXPECT_EQ(provision::join_url("", "/device/x"), "/device/x");
}

}  // namespace
