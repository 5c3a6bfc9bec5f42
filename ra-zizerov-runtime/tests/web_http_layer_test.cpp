// The HTTP layer's own answers, seen by curl as an independent client.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/request_guard.hpp"
#include "web_test_support.hpp"

namespace {

using web_test::curl;

class HttpLayer : public web_test::WebFixture {
protected:
    void SetUp() override { start(); }
};

struct LayerCase {
    const char* name;
    std::string arguments;  // curl arguments before the URL
    std::string path;
    int status;
    std::string body;
    std::string header;  // a header line the reply must carry
};

TEST_F(HttpLayer, AnswersBeforeAnyHandler) {
    const std::string json = "-H 'Content-Type: application/json' ";
    const std::vector<LayerCase> cases = {
        {"unknown path", "", "/nope", 404, "", ""},
        {"unknown api path", "-X POST", "/api/nope", 404, "", ""},
        {"wrong method on a GET route", "-X POST", "/api/state", 405, "", "Allow: GET,HEAD"},
        {"wrong method on the PUT route", "", "/api/config", 405, "", "Allow: PUT"},
        {"wrong method on a POST route", "", "/api/restart", 405, "", "Allow: POST"},
        {"not JSON content type", "-X PUT -H 'Content-Type: text/plain' --data-binary '{}'", "/api/config",
         415, "Expected request with `Content-Type: application/json`",
         "Content-Type: text/plain; charset=utf-8"},
        {"no content type", "-X PUT", "/api/config", 415,
         "Expected request with `Content-Type: application/json`", ""},
        {"empty JSON body", "-X PUT " + json, "/api/config", 400, "", ""},
        {"body not JSON", "-X PUT " + json + "--data-binary 'nope'", "/api/config", 400, "", ""},
        {"JSON subtype with parameters",
         "-X PUT -H 'Content-Type: application/merge+json; charset=utf-8' --data-binary '[]'", "/api/config",
         422, "", "Content-Type: application/json"},
        {"foreign host name", "-H 'Host: attacker.example'", "/api/state", 403, "", ""},
        {"foreign host with port", "-H 'Host: attacker.example:9130'", "/", 403, "", ""},
        {"cross-site origin", "-X POST -H 'Origin: http://attacker.example'", "/api/restart", 403, "", ""},
        {"null origin", "-X POST -H 'Origin: null'", "/api/restart", 403, "", ""},
        {"fetch metadata cross-site", "-X POST -H 'Sec-Fetch-Site: cross-site'", "/api/restart", 403, "", ""},
        {"HEAD on a POST route", "-I", "/api/restart", 405, "", "Allow: POST"},
        {"machine's own name", "-H 'Host: " + bv_gateway_runtime::web::machine_host_name() + ":9130'",
         "/api/state", 200, "", ""},
        {"localhost host", "-H 'Host: localhost:1'", "/api/state", 200, "", ""},
        {"IPv6 literal host", "-H 'Host: [::1]:9130'", "/api/state", 200, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = curl(c.arguments + " " + url(c.path));
        EXPECT_EQ(reply.status, c.status) << reply.headers << reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(reply.body, "");
        }
        if (!c.header.empty()) {
            EXPECT_NE(reply.headers.find(c.header), std::string::npos) << reply.headers;
        }
    }
}

TEST_F(HttpLayer, BodyErrorsNameTheirCause) {
    const auto not_json = put_config("{\"mode\": ");
    EXPECT_EQ(not_json.status, 400);
    EXPECT_EQ(not_json.body.rfind("Failed to parse the request body as JSON: ", 0), 0U) << not_json.body;

    const std::string large(2 * 1024 * 1024 + 1, ' ');
    const auto too_large = put_config(large);
    EXPECT_EQ(too_large.status, 413);
    EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");

    // Without a declared length the limit stops the read itself.
    const auto chunked = put_config(large, "-H 'Transfer-Encoding: chunked'");
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(chunked.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(HttpLayer, HeadCarriesTheGetHeadersWithoutBody) {
    const auto get = curl(url("/"));
    const auto head = curl("-I " + url("/"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_NE(head.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(get.body.size())), std::string::npos)
        << head.headers;
}

// The page may not be framed (a framed page's clicks pass the origin guard);
// the API's replies need no such headers.
TEST_F(HttpLayer, ThePageForbidsFraming) {
    for (const std::string flag : {"", "-I "}) {
        const auto page = curl(flag + url("/"));
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.headers.find("Content-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos)
            << flag << page.headers;
        EXPECT_NE(page.headers.find("X-Frame-Options: DENY\r\n"), std::string::npos) << flag << page.headers;
    }
    EXPECT_EQ(curl(url("/api/state")).headers.find("X-Frame-Options"), std::string::npos);
}

TEST_F(HttpLayer, PageOwnOriginAndScriptsStillChangeState) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    for (const std::string& headers :
         {std::string(), "-H 'Origin: http://" + host + "' -H 'Sec-Fetch-Site: same-origin'",
          std::string("-H 'Sec-Fetch-Site: none'")}) {
        SCOPED_TRACE(headers);
        const auto reply = curl("-X POST " + headers + " " + url("/api/restart"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"restarting":true})");
    }
}

TEST_F(HttpLayer, KeepsConnectionsAliveAndDiscardsSmallUnreadBodies) {
    // Two requests on one connection, the first with a body no handler reads.
    const auto reply =
        curl("-X POST --data-binary 'ignored' " + url("/api/restart") + " --next " + url("/api/state"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"({"restarting":true})"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(R"("version":"0.1.4")"), std::string::npos) << reply.body;
}

TEST_F(HttpLayer, LargeUnreadBodyIsAnsweredThenTheConnectionCloses) {
    const std::string big(200 * 1024, 'x');
    const auto reply = curl("-X POST --data-binary @" + body_file(big) + " " + url("/api/restart"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"restarting":true})");
    EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
}

}  // namespace
