/*
 * Runs ConfigPlane and the free functions of its namespace through fetching an envelope, caching
 * it on disk, reading its lifetime, splicing operator endpoints into it and logging a failed
 * fetch. The fetch tests share a fixture that blocks on the coroutine and folds success and error
 * into one string, so a table can compare both alike. The cache tests give the plane a path in a
 * temporary directory and no URL, and read the file back both directly and through the plane.
 * Error and log wordings are spelt out here, so rewording one in the library fails these tests.
 */
#include "bv_gateway_runtime/config_plane/config_plane.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/support/executor.hpp"
#include "bv_gateway_runtime/support/http/client.hpp"
#include "support/timeout_scale.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bv_gateway_runtime::ConfigPlane;
using bv_gateway_runtime::Executor;
using test_support::HttpPeer;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;
using json = nlohmann::json;
namespace config_plane = bv_gateway_runtime::config_plane;

// Spelt as an escape, so the expected size error does not depend on the encoding this source is
// saved in.
const std::string kEmDash = "\u2014";

// Binary mode hands back the bytes as they are on disk. A file that cannot be opened gives an
// empty string instead of an error, which the prefix check in the caller then catches.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Opening truncates the old content, so a table can reuse one path. The temporary stream closes at
// the end of the statement, which flushes the bytes before the caller reads the file.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The fetch's outcome as text: the envelope, or "error: " and the chain.
asio::awaitable<std::string> fetch_text(ConfigPlane plane) {
    // The plane is a by-value parameter, so the coroutine frame owns it across this suspension
    // although the caller passes a temporary.
    auto fetched = co_await plane.fetch();
    co_return fetched ? *fetched : "error: " + fetched.error().one_line();
}

// Turns the asynchronous fetch into a plain call returning text. The plane built here has no cache
// path, so these tests touch no cache file.
class ConfigPlaneFetch : public ::testing::Test {
protected:
    // Returns once the coroutine has finished, so a test can measure the duration of the call. A
    // nullopt URL is how a test asks for a disabled plane.
    std::string fetch(const std::optional<std::string>& url) {
        return executor_.block_on(fetch_text(ConfigPlane{url, std::nullopt}));
    }

    // Declared before executor_: members are built in order and destroyed in reverse, so the
    // variable is in place before the executor starts and this guard outlives it.
    ScopedEnv trust_{"SSL_CERT_FILE", (test_support::test_certs_dir() / "ca.pem").string()};
    Executor executor_;
};

// The rows also fix the order of the checks. The status comes before the body, since the 404 and
// 503 answers carry valid JSON and still give an HTTP error. The redirect is not followed: its
// target would have returned the envelope, yet 302 is reported.
TEST_F(ConfigPlaneFetch, AnswersAndBodiesTable) {
    // Five bytes, 5b 22 ff 22 5d. The byte ff cannot occur in UTF-8, so it travels as hex; the
    // fetch succeeds and shows one replacement character, EF BF BD, in its place.
    const std::string invalid_in_string =
        "5b22"
        "ff"
        "225d";  // ["<0xFF>"]
    // pad_to stretches the three bytes of [1] to exactly 65536 and to 65537, so the two paths show
    // that the cap itself is still accepted and one byte more is not.
    HttpPeer peer(json::parse(R"({
        "GET /envelope": [{"status": 200, "body": "{\"z\":1,\"a\":{\"ttl_s\":600}}"}],
        "GET /number": [{"status": 200, "body": "42"}],
        "GET /at-cap": [{"status": 200, "body": "[1]", "pad_to": 65536}],
        "GET /over-cap": [{"status": 200, "body": "[1]", "pad_to": 65537}],
        "GET /invalid-utf8": [{"status": 200, "body_hex": ")" +
                              invalid_in_string + R"("}],
        "GET /no-content": [{"status": 204}],
        "GET /missing": [{"status": 404, "body": "{}"}],
        "GET /unavailable": [{"status": 503, "body": "{}"}],
        "GET /moved": [{"status": 302, "headers": {"Location": "/envelope"}, "body": "{}"}],
        "GET /not-json": [{"status": 200, "body": "{\"a\":"}],
        "GET /continued": [{"interim": [{"status": 100}], "status": 200, "body": "{\"ttl_s\":600}"}],
        "GET /early-hints": [{"interim": [{"status": 100},
                                          {"status": 103, "headers": {"Link": "</s.css>; rel=preload"}}],
                              "status": 200, "body": "[2]"}],
        "GET /continued-missing": [{"interim": [{"status": 100}], "status": 404, "body": "{}"}]
    })"),
                  HttpPeer::Tls::Good);
    const std::string o = peer.origin();
    struct Case {
        std::string path;
        std::string expected;
    };
    // The columns in the JSON errors follow from the body lengths: the truncated object has five
    // characters, so its end is at column 5, while the 204 answer has no body and ends at column
    // 0. The 204 passes the status check and fails only as JSON.
    const std::vector<Case> cases = {
        {"/envelope", R"({"z":1,"a":{"ttl_s":600}})"},  // given unchanged
        {"/number", "42"},
        {"/invalid-utf8", "[\"\xEF\xBF\xBD\"]"},
        {"/over-cap", "error: config plane body is 65537 bytes (cap 65536) " + kEmDash + " not config"},
        {"/no-content", "error: config plane body is not JSON: EOF while parsing a value at line 1 column 0"},
        {"/missing", "error: config plane HTTP 404"},
        {"/unavailable", "error: config plane HTTP 503"},
        {"/moved", "error: config plane HTTP 302"},
        {"/not-json", "error: config plane body is not JSON: EOF while parsing a value at line 1 column 5"},
        {"/continued", R"({"ttl_s":600})"},  // interim answers are skipped
        {"/early-hints", "[2]"},
        {"/continued-missing", "error: config plane HTTP 404"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fetch(o + c.path), c.expected) << c.path;

    // Checked apart from the table by length and start. The padding is returned too: 65536
    // characters in all, the fourth of them already a space.
    const std::string at_cap = fetch(o + "/at-cap");
    EXPECT_EQ(at_cap.size(), 65536U);
    EXPECT_EQ(at_cap.substr(0, 4), "[1] ");

    // A missing URL is reported as an error of its own, not as an empty envelope.
    EXPECT_EQ(fetch(std::nullopt), "error: config plane disabled");
}

// Two hex digits make one byte, so 60,000 letters f are 30,000 bytes. That is well below the cap
// as received; only the decoded length of 30,000 x 3 = 90,000 goes over it.
TEST_F(ConfigPlaneFetch, TheSizeLimitCountsTheDecodedTextOfTheWholeBody) {
    // 30,000 stray bytes are 30,000 replacement characters of 3 bytes each:
    // the true decoded size is reported although only 65,536 bytes were kept.
    HttpPeer peer(json::object({{"GET /stray", {{{"status", 200}, {"body_hex", std::string(60000, 'f')}}}}}));
    EXPECT_EQ(fetch(peer.origin() + "/stray"),
              "error: config plane body is 90000 bytes (cap 65536) " + kEmDash + " not config");
}

TEST_F(ConfigPlaneFetch, GivesUpAfterFiveSeconds) {
    // The delay of 8 s lies between the 5 s limit and a 10 s one, so a longer limit would let the
    // answer {} through.
    HttpPeer peer(json::parse(R"({"GET /slow": [{"status": 200, "body": "{}", "delay_s": 8}]})"),
                  HttpPeer::Tls::Good);
    // Run at a fifth of the time: the 5 s limit passes after 1 s, a 10 s one
    // would after 2 s.
    bv_gateway_runtime::support::ScopedTimeoutScale faster(0.2);
    // Started after the peer has been built, so setting up the peer is not counted.
    const auto started = std::chrono::steady_clock::now();
    const std::string got = fetch(peer.origin() + "/slow");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got, "error: error sending request for url (" + peer.origin() + "/slow): operation timed out");
    // 20 ms of slack below the scaled limit of 1 s. The upper bound stays under 2 s, where a 10 s
    // limit would end.
    EXPECT_GE(elapsed, 980ms);
    EXPECT_LT(elapsed, 1900ms);
}

// The peer has a good answer ready, so a fetch that went on despite the certificate would return
// {} and fail the comparison.
TEST_F(ConfigPlaneFetch, RefusesAServiceWhoseCertificateIsNotTrusted) {
    HttpPeer peer(json::parse(R"({"GET /envelope": [{"status": 200, "body": "{}"}]})"),
                  HttpPeer::Tls::Untrusted);
    const std::string got = fetch(peer.origin() + "/envelope");
    // Searching backwards from position 0 is a prefix test. What follows "tls handshake" is left
    // open and printed on a mismatch.
    EXPECT_EQ(
        got.rfind("error: error sending request for url (" + peer.origin() + "/envelope): tls handshake", 0),
        0U)
        << got;
}

TEST(ConfigPlaneCache, WritesCompactWithTheTimeFirstAndReadsTheEnvelopeBackSorted) {
    TempDir dir;
    // The nested directory does not exist yet, so the write has to create the parent as well as
    // the file.
    const auto path = dir.path() / "nested" / "config.client-config.json";
    const ConfigPlane plane{std::nullopt, path};

    // The two clock readings enclose both writes, so the stamp in the file must lie between them,
    // ends included.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Replaced by the next write before anything reads it; the file must then hold the second
    // envelope alone.
    plane.write_cache(R"({"z": [3, {"b": 1, "a": 2.50}], "a": "x", "a": "last", "ttl_s": 600})");
    plane.write_cache(R"({ "version": 2, "sync": {"endpoints": []}, "ttl_s": 900 })");
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

    const std::string text = read_file(path);
    const std::string prefix = R"({"fetched_at_unix_ms":)";
    ASSERT_EQ(text.rfind(prefix, 0), 0U) << text;
    const std::size_t comma = text.find(',');
    // The time is the first member, so its digits run from the end of the prefix to the first
    // comma in the file.
    const long long stamp = std::stoll(text.substr(prefix.size(), comma - prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // The envelope's keys come out sorted, version, sync, ttl_s becoming sync, ttl_s, version. The
    // outer object is not sorted: envelope would otherwise stand before fetched_at_unix_ms.
    EXPECT_EQ(text.substr(comma), R"(,"envelope":{"sync":{"endpoints":[]},"ttl_s":900,"version":2}})");
    // The file is written under this name first and then renamed, so nothing may be left here
    // after a successful write.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nested" / "config.client-config.json.tmp"));

    EXPECT_EQ(plane.read_cache(),
              std::optional<std::string>(R"({"sync":{"endpoints":[]},"ttl_s":900,"version":2})"));

    // Shows what re-serializing does: the last of the repeated keys wins, 2.50 becomes 2.5, and
    // nested objects are sorted while the array keeps its order.
    plane.write_cache(R"({"z": [3, {"b": 1, "a": 2.50}], "a": "x", "a": "last"})");
    EXPECT_EQ(plane.read_cache(), std::optional<std::string>(R"({"a":"last","z":[3,{"a":2.5,"b":1}]})"));

    // Any JSON value is cached, not only an object.
    plane.write_cache(" 42 ");
    EXPECT_EQ(plane.read_cache(), std::optional<std::string>("42"));
}

// One plane reads the same path throughout, so a pass also shows that each call goes back to the
// file. Damaged content is passed over silently; an oversized file gives a warning.
TEST(ConfigPlaneCache, UnusableCacheFilesAreIgnored) {
    TempDir dir;
    const auto path = dir.path() / "c.client-config.json";
    const ConfigPlane plane{std::nullopt, path};
    LogCapture logs;

    EXPECT_EQ(plane.read_cache(), std::nullopt);  // missing

    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    // A valid short document in spite of its name. Trailing spaces bring it to 65536 bytes, which
    // reads, or to 65537, which does not, so size is the sole difference.
    const std::string oversized = R"({"fetched_at_unix_ms":1,"envelope":{}})";
    // A repeated or missing known key, a negative time and invalid UTF-8 make the file unusable,
    // while an unknown key does not. The text "null" is a cached value and distinct from nullopt.
    // The array form holds the time and then the envelope.
    const std::vector<Case> cases = {
        {R"({"fetched_at_unix_ms":1})", std::nullopt},
        {R"({"envelope":{}})", std::nullopt},
        {R"({"fetched_at_unix_ms":-1,"envelope":{}})", std::nullopt},
        {R"({"fetched_at_unix_ms":1,"envelope":{},"envelope":{}})", std::nullopt},
        {"{\"fetched_at_unix_ms\":1,\"envelope\":\"\xFF\"}", std::nullopt},
        {"not json", std::nullopt},
        {R"({"extra":true,"envelope":null,"fetched_at_unix_ms":0})", "null"},
        {R"([5,{"b":[],"a":1}])", R"({"a":1,"b":[]})"},
        {oversized + std::string(65536 - oversized.size(), ' '), "{}"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        EXPECT_EQ(plane.read_cache(), c.expected) << c.content;
    }
    EXPECT_EQ(logs.lines().size(), 0U) << logs.all_text();

    write_file(path, oversized + std::string(65537 - oversized.size(), ' '));
    EXPECT_EQ(plane.read_cache(), std::nullopt);
    const auto lines = logs.lines();
    // Asserted rather than expected, since the lines below index into the list.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].target, "bv_gateway_runtime::config_plane");
    EXPECT_EQ(lines[0].text, "cached config envelope at " + path.string() + " is oversized; ignoring");

    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((ConfigPlane{std::string("https://x.example"), std::nullopt}.read_cache()), std::nullopt);
}

TEST(ConfigPlaneCache, WriteFailuresAreLoggedAndNeverReturned) {
    TempDir dir;
    LogCapture logs;

    const ConfigPlane plane{std::nullopt, dir.path() / "c.client-config.json"};
    // Text that does not parse is turned away before a file is created.
    plane.write_cache("{\"a\":");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.client-config.json"));

    // A directory in the cache file's place: the rename fails and the temporary file goes.
    const auto blocked = dir.path() / "blocked.client-config.json";
    std::filesystem::create_directory(blocked);
    ConfigPlane{std::nullopt, blocked}.write_cache("{}");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocked.client-config.json.tmp"));

    ConfigPlane{std::nullopt, std::nullopt}.write_cache("{}");  // no cache: nothing happens

    const auto lines = logs.lines();
    // Three writes, two warnings: the plane without a cache path stays silent.
    ASSERT_EQ(lines.size(), 2U) << logs.all_text();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, "not caching an unparseable config envelope");
    EXPECT_EQ(lines[1].level, spdlog::level::warn);
    // The message goes on with the reason for the failure, so only the part up to it is compared.
    EXPECT_EQ(lines[1].text.rfind("config envelope not cached to " + blocked.string() + ": ", 0), 0U)
        << lines[1].text;
}

// A whole number is clamped to 60..86400, so 30 gives 60 and 100000 gives 86400. Anything not an
// unsigned 64-bit integer falls back to 3600, even 300.0. The largest such integer,
// 18446744073709551615, is still clamped; one more no longer fits and takes the fallback.
TEST(ConfigPlaneEnvelope, LifetimeTable) {
    const std::vector<std::pair<std::string, long>> cases = {
        {R"({"ttl_s":30})", 60},
        {R"({"ttl_s":60})", 60},
        {R"({"ttl_s":600})", 600},
        {R"({"ttl_s":86400})", 86400},
        {R"({"ttl_s":100000})", 86400},
        {R"({"ttl_s":18446744073709551615})", 86400},
        {R"({"ttl_s":0})", 60},
        {R"({"ttl_s":300.0})", 3600},
        {R"({"ttl_s":3e2})", 3600},
        {R"({"ttl_s":-5})", 3600},
        {R"({"ttl_s":"600"})", 3600},
        {R"({"ttl_s":null})", 3600},
        {R"({"ttl_s":18446744073709551616})", 3600},
        {R"({"other":1})", 3600},
        {R"({"ttl_s":120,"ttl_s":7200})", 7200},  // the last of duplicate keys
        {R"([{"ttl_s":600}])", 3600},
        {"not json", 3600},
        {"", 3600},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(config_plane::ttl_from_envelope(text), std::chrono::seconds(seconds)) << text;
    }
}

// The operator's endpoint goes in front as group 0, so existing groups move up by one: a from 0 to
// 1, b from 1 to 2, and c, which has none, stays without. An address that was not given is written
// as null.
TEST(ConfigPlaneEnvelope, SpliceTable) {
    const std::optional<std::string> none;
    const std::optional<std::string> ws = "wss://op.example/ws";
    const std::optional<std::string> wt = "https://op.example/wt";
    struct Case {
        std::string envelope;
        std::optional<std::string> wt;
        std::optional<std::string> ws;
        std::string expected;
    };
    const std::string endpoints =
        R"({"ttl_s":600,"sync":{"endpoints":[{"id":"a","group":0,"weight":5},{"id":"b","group":1},{"id":"c"}]}})";
    // A splice writes the document anew with sorted keys, whereas an envelope without a filled
    // endpoints array keeps even its spacing. The largest 64-bit group also stays as it is, since
    // one more would not fit.
    const std::vector<Case> cases = {
        {endpoints, none, ws,
         R"({"sync":{"endpoints":[{"group":0,"id":"operator","weight":1000,"ws":"wss://op.example/ws","wt":null},)"
         R"({"group":1,"id":"a","weight":5},{"group":2,"id":"b"},{"id":"c"}]},"ttl_s":600})"},
        {R"({"sync":{"endpoints":[{"id":"x"}]}})", wt, ws,
         R"({"sync":{"endpoints":[{"group":0,"id":"operator","weight":1000,"ws":"wss://op.example/ws",)"
         R"("wt":"https://op.example/wt"},{"id":"x"}]}})"},
        // Groups that are not whole non-negative numbers, and elements that are not objects, stay.
        {R"({"sync":{"endpoints":[{"group":-1},{"group":1.0},{"group":"2"},{"group":null},7,{"group":18446744073709551615}]}})",
         wt, none,
         R"({"sync":{"endpoints":[{"group":0,"id":"operator","weight":1000,"ws":null,"wt":"https://op.example/wt"},)"
         R"({"group":-1},{"group":1.0},{"group":"2"},{"group":null},7,{"group":18446744073709551615}]}})"},
        // Unchanged, byte for byte.
        {endpoints, none, none, endpoints},
        {"not json {", none, none, "not json {"},
        {"not json {", wt, ws, "not json {"},
        {R"({ "sync": {"endpoints": []} })", wt, ws, R"({ "sync": {"endpoints": []} })"},
        {R"({ "sync": {} })", wt, ws, R"({ "sync": {} })"},
        {R"({ "sync": {"endpoints": {}} })", wt, ws, R"({ "sync": {"endpoints": {}} })"},
        {R"({ "ttl_s": 1 })", wt, ws, R"({ "ttl_s": 1 })"},
        {R"([1, 2])", wt, ws, R"([1, 2])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_plane::splice_operator_endpoints(c.envelope, c.wt, c.ws), c.expected) << c.envelope;
    }
}

TEST(ConfigPlaneEnvelope, FetchFailuresAreLoggedAtDebugOnly) {
    // The context added last is printed first, so the cause ends up after it in the log line.
    const common::Error error =
        common::Error("operation timed out").context("error sending request for url (u)");
    {
        LogCapture logs(spdlog::level::debug);
        config_plane::log_fetch_failure("https://config.example/v1/client-config", error, 40);
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, spdlog::level::debug);
        EXPECT_EQ(lines[0].target, "bv_gateway_runtime::config_plane");
        EXPECT_EQ(
            lines[0].text,
            "config plane https://config.example/v1/client-config unreachable (error sending request for "
            "url (u): operation timed out); retrying in 40s (clock unaffected)");
    }
    // The block above has closed its debug capture, so this one starts empty and shows that the
    // message does not reach the info level.
    LogCapture at_info(spdlog::level::info);
    config_plane::log_fetch_failure("https://config.example/v1/client-config", error, 5);
    EXPECT_TRUE(at_info.lines().empty());
}

}  // namespace
