// The HTTP layer's own answers, seen by curl as an independent client.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/request_guard.hpp"
#include "web_test_support.hpp"

namespace {

using web_test::curl;

// Calls start() without options before each test, so the bodies can use port_ and url() right
// away.
class HttpLayer : public web_test::WebFixture {
protected:
    void SetUp() override { start(); }
};

// One request and what its reply must show. An empty body or header here means "not compared",
// except that a 404 or 405 must come with an empty body.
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
    // The PUT rows show the order of the checks: the content type first (415), then the JSON
    // syntax (400), then the shape of the value (422, since '[]' parses but is no configuration).
    // In the Host rows the port need not be the one the server listens on: both localhost:1 and
    // localhost:65535 get a 200.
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
        {"HEAD on a POST route", "-I", "/api/restart", 405, "", "Allow: POST"},
        {"machine's own name", "-H 'Host: " + bv_gateway_runtime::web::machine_host_name() + ":9130'",
         "/api/state", 200, "", ""},
        {"localhost host", "-H 'Host: localhost:1'", "/api/state", 200, "", ""},
        {"IPv6 literal host", "-H 'Host: [::1]:9130'", "/api/state", 200, "", ""},
        {"IPv4 literal without a port", "-H 'Host: 127.0.0.1'", "/api/state", 200, "", ""},
        {"IPv6 literal without a port", "-H 'Host: [::1]'", "/api/state", 200, "", ""},
        {"the highest port", "-H 'Host: localhost:65535'", "/api/state", 200, "", ""},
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
            // Searched in the whole header block as exact text, so the "GET,HEAD" row also fixes
            // the order of the methods and the missing blank after the comma.
            EXPECT_NE(reply.headers.find(c.header), std::string::npos) << reply.headers;
        }
    }
}

// A page of another origin reaches no route of the API, whatever the method:
// a script there can neither change the bridge nor make it work (a device
// scan, a state document) by sending reads in a loop. The page itself stays
// reachable by navigation from anywhere.
TEST_F(HttpLayer, OtherOriginsReachNoApiRoute) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port_);
    // Some sets carry fetch metadata and some only an Origin, so the guard has to judge by either.
    // Browsers send "Origin: null" for a page whose origin is opaque, such as a sandboxed frame.
    const std::vector<std::string> foreign = {
        "-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: no-cors'",
        "-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: cors' -H 'Origin: http://attacker.example'",
        // Another port of this machine is another origin of the same site.
        "-H 'Sec-Fetch-Site: same-site' -H 'Sec-Fetch-Mode: no-cors'",
        "-H 'Origin: http://attacker.example'",
        "-H 'Origin: null'",
    };
    const std::vector<std::string> api_requests = {
        "/api/state",
        "/api/devices",
        "-I /api/state",
        "-X POST /api/restart",
        "-X POST /api/provision/start",
        "-X POST /api/link/recheck",
        "-X PUT -H 'Content-Type: application/json' --data-binary '{}' /api/config",
    };
    for (const auto& headers : foreign) {
        for (const auto& api_request : api_requests) {
            SCOPED_TRACE(headers + " " + api_request);
            // The last space parts the curl options from the path: "-X POST /api/restart" gives
            // "-X POST" and "/api/restart", while "/api/state" has no space and is all path. This
            // holds only as long as no path in the list contains a space.
            const auto space = api_request.rfind(' ');
            const std::string options = space == std::string::npos ? "" : api_request.substr(0, space);
            const std::string path = api_request.substr(space == std::string::npos ? 0 : space + 1);
            const auto reply = curl(headers + " " + options + " " + url(path));
            EXPECT_EQ(reply.status, 403) << reply.headers << reply.body;
        }
        SCOPED_TRACE(headers);
        // The same headers that are refused on the API must not keep the page itself from loading.
        EXPECT_EQ(curl(headers + " " + url("/")).status, 200);
    }
    const auto navigation = curl("-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: navigate' " + url("/"));
    EXPECT_EQ(navigation.status, 200);
    // The title shows that the page was really delivered, which the status alone would not.
    EXPECT_NE(navigation.body.find("<title>"), std::string::npos);
    // The page's own requests, an address typed by hand and scripts without
    // browser headers are served.
    for (const std::string& headers : std::vector<std::string>{
             "", "-H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: cors'", "-H 'Sec-Fetch-Site: none'",
             "-H 'Origin: " + own + "' -H 'Sec-Fetch-Site: same-origin'"}) {
        SCOPED_TRACE(headers);
        EXPECT_EQ(curl(headers + " " + url("/api/state")).status, 200);
    }
    // A 403 does not prove that no handler ran first. No restart permit and no provisioner show
    // that the refused POSTs had no effect; the requests served above are only reads, so they
    // cannot disturb this check.
    EXPECT_FALSE(shared_->restart_signal->has_permit());
    EXPECT_FALSE(shared_->provisioner.lock()->has_value());
}

// With the search position fixed at 0, rfind can match only at the very start and does not scan
// the rest of the text.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A request whose Host or Origin is given twice, that names no host or a
// Host that is not one host with a numeric port, or whose body is framed by
// a coding the server does not know is refused before any route, and its
// connection is closed after the answer: what follows on it cannot be told
// apart from the body.
TEST_F(HttpLayer, AmbiguousRequestsAreRefusedAndTheirConnectionsClosed) {
    // Each of these header lines brings its own line end, so they can be joined in any number; a
    // request built from them needs one more "\r\n" to close its header.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string own_origin = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    // One chunk of two bytes, "{}", then the chunk of size 0 and the blank line that end the body.
    const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status_line;
    };
    // Written out byte for byte, since the tests depend on repeated and malformed header lines
    // reaching the server unchanged. The port 65536 is one more than the highest possible, 65535,
    // which the table of AnswersBeforeAnyHandler accepts.
    const std::vector<Case> cases = {
        {"HTTP/1.1 without Host", "GET /api/state HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"Host twice, ours first", "GET /api/state HTTP/1.1\r\n" + host + "Host: attacker.example\r\n\r\n",
         "HTTP/1.1 400"},
        {"the same Host twice", "GET /api/state HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 400"},
        {"a port that is no number", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:abc\r\n\r\n",
         "HTTP/1.1 400"},
        {"a port beyond the last", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:65536\r\n\r\n",
         "HTTP/1.1 400"},
        {"two hosts in one Host, ours first",
         "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + ", evil.example\r\n\r\n",
         "HTTP/1.1 400"},
        {"two hosts in one Host, ours last",
         "GET /api/state HTTP/1.1\r\nHost: evil.example,127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
        {"a space inside Host", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1 evil.example\r\n\r\n",
         "HTTP/1.1 400"},
        {"an IPv6 literal without brackets", "GET /api/state HTTP/1.1\r\nHost: ::1\r\n\r\n", "HTTP/1.1 400"},
        {"a bracket left open", "GET /api/state HTTP/1.1\r\nHost: [::1:9130\r\n\r\n", "HTTP/1.1 400"},
        {"no IPv6 literal in brackets", "GET /api/state HTTP/1.1\r\nHost: [127.0.0.1]\r\n\r\n",
         "HTTP/1.1 400"},
        {"Origin twice, ours first",
         "POST /api/restart HTTP/1.1\r\n" + host + own_origin +
             "Origin: http://attacker.example\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 400"},
        {"an unknown transfer coding",
         "PUT /api/config HTTP/1.1\r\n" + host + json + "Transfer-Encoding: xchunked\r\n\r\n" + chunked_body,
         "HTTP/1.1 501"},
        {"a coding before chunked",
         "PUT /api/config HTTP/1.1\r\n" + host + json + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
             chunked_body,
         "HTTP/1.1 501"},
        {"an unknown coding on a read",
         "GET /api/state HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n", "HTTP/1.1 501"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a connection of its own, because the server is expected to close it
        // after the answer.
        web_test::RawClient client(port_);
        ASSERT_TRUE(client.connected());
        client.send_text(c.request);
        const std::string answer = client.read_to_close();
        EXPECT_TRUE(starts_with(answer, c.status_line)) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("<timeout>"), std::string::npos) << answer;
        // The search starts at 1 to skip the status line at 0. A further match would mean that
        // bytes after the refused header, such as the chunked body, had been taken for another
        // request.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
    }
    // Neither the POST with two Origins nor the PUTs with an unknown coding may have reached their
    // handlers.
    EXPECT_FALSE(shared_->restart_signal->has_permit());
    EXPECT_FALSE(shared_->config.lock()->has_value());

    // HTTP/1.0 has no Host of its own: such a request is served.
    web_test::RawClient old(port_);
    // The answer carries the version of the request. A connection of HTTP/1.0 closes after the
    // answer by default, so reading to the close ends here too.
    old.send_text("GET /api/state HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(starts_with(old.read_to_close(), "HTTP/1.0 200")) << "HTTP/1.0 without Host";
}

TEST_F(HttpLayer, BodyErrorsNameTheirCause) {
    const auto not_json = put_config("{\"mode\": ");
    EXPECT_EQ(not_json.status, 400);
    // Only the beginning is compared; what follows depends on where and how the parse failed.
    EXPECT_EQ(not_json.body.rfind("Failed to parse the request body as JSON: ", 0), 0U) << not_json.body;

    // 2 * 1024 * 1024 + 1 is 2,097,153 bytes, one more than 2 MiB. Blanks alone are no JSON
    // document, so a 413 instead of a 400 shows that the size is judged before the parse.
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
    // The length announced is that of the body a GET would bring, although the HEAD reply itself
    // has none.
    EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(get.body.size())), std::string::npos)
        << head.headers;
}

// The page may not be framed (a framed page's clicks pass the origin guard);
// the API's replies need no such headers.
TEST_F(HttpLayer, ThePageForbidsFraming) {
    // Once as GET and once as HEAD; the blank after -I keeps it apart from the URL that is
    // appended.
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
    // The elements are all made std::string explicitly, because the loop deduces one type from the
    // braces. The empty one stands for a script that sends no browser headers.
    for (const std::string& headers :
         {std::string(), "-H 'Origin: http://" + host + "' -H 'Sec-Fetch-Site: same-origin'",
          std::string("-H 'Sec-Fetch-Site: none'")}) {
        SCOPED_TRACE(headers);
        const auto reply = curl("-X POST " + headers + " " + url("/api/restart"));
        EXPECT_EQ(reply.status, 200);
        // The same server answers all three rounds alike, so an earlier restart request does not
        // make a later one fail.
        EXPECT_EQ(reply.body, R"({"restarting":true})");
    }
}

TEST_F(HttpLayer, KeepsConnectionsAliveAndDiscardsSmallUnreadBodies) {
    // Two requests on one connection, the first with a body no handler reads.
    const auto reply =
        curl("-X POST --data-binary 'ignored' " + url("/api/restart") + " --next " + url("/api/state"));
    EXPECT_EQ(reply.status, 200);
    // curl's output holds both answers one after the other, so the bodies are searched for rather
    // than compared. Were the seven bytes of "ignored" left on the connection, they would run into
    // the second request's first line.
    EXPECT_NE(reply.body.find(R"({"restarting":true})"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(R"("version":"0.1.4")"), std::string::npos) << reply.body;
}

TEST_F(HttpLayer, LargeUnreadBodyIsAnsweredThenTheConnectionCloses) {
    // 204,800 bytes, which go through a file because Linux does not take a single command-line
    // argument that long.
    const std::string big(200 * 1024, 'x');
    const auto reply = curl("-X POST --data-binary @" + body_file(big) + " " + url("/api/restart"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"restarting":true})");
    // Here the unread rest is too long to be discarded as in the test above. Closing keeps it from
    // being read as the next request, and the client still has to receive the complete answer
    // first.
    EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
}

}  // namespace
