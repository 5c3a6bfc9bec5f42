// Pairing end to end against a scripted edge service over TLS.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/provision/pairing.hpp"
#include "bv_gateway_runtime/provision/provisioner.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace provision = bv_gateway_runtime::provision;
using namespace std::chrono_literals;
using bv_gateway_runtime::Executor;
using bv_gateway_runtime::GatewayConfig;
using bv_gateway_runtime::Provisioner;
using bv_gateway_runtime::ProvisionState;
using bv_gateway_runtime::SessionView;
using bv_gateway_runtime::Shared;
using bv_gateway_runtime::Watch;
using test_support::HttpPeer;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;
using json = nlohmann::json;

// The trailing slash is deliberate input: the claim URLs expected below have a single slash before
// "dashboard".
const std::string kClaimSite = "https://claim.example/";

// The body travels as serialised text, not nested JSON. dump() writes object keys in alphabetical
// order, and the exact body and column checks below depend on that.
json answer(const json& body, int status = 200) {
    return json{{"status", status}, {"body", body.dump()}};
}

// The default of 10 ms is well under the one-second floor on polling, so a test using it still
// waits about a second per poll.
json start_answer(const std::string& pairing_id, const std::string& code, int poll_ms = 10) {
    return answer({{"pairing_id", pairing_id},
                   {"code", code},
                   {"expires_at_unix_ms", 1700000000000},
                   {"poll_interval_ms", poll_ms}});
}

// The default token is a distinctive word, so a test can search the log for it and prove that it
// was not written there.
json claimed(const std::string& token = "dev-tok-SECRET", const std::string& display = "disp-9") {
    return answer({{"state", "claimed"}, {"device_token", token}, {"display_id", display}});
}

json pending(int poll_ms = 1) {
    return answer({{"state", "pending"}, {"poll_interval_ms", poll_ms}});
}

// (An optional: what a coroutine gives must be default-constructible.)
asio::awaitable<std::optional<Provisioner>> start_flow(std::shared_ptr<Shared> shared,
                                                       std::chrono::milliseconds retry_wait) {
    // Moving the share on leaves none behind in this coroutine, which matters to the test that
    // waits for the use count to fall back to one.
    co_return Provisioner::start(std::move(shared), retry_wait);
}

// Runs a single attempt without the retry loop and flattens its three outcomes to text: an error,
// true as "finished", false as "expired". The generation is read at the moment of the call, so the
// attempt starts as the current one.
asio::awaitable<std::string> one_attempt(std::shared_ptr<Shared> shared, Watch<ProvisionState>::Sender tx) {
    auto outcome = co_await provision::run_one_pairing(shared, tx, shared->pairing_generation->load());
    if (!outcome) co_return "error: " + outcome.error().one_line();
    co_return *outcome ? "finished" : "expired";
}

// A file that cannot be opened reads as an empty string, so compare the result with non-empty
// text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Samples the predicate about every 10 ms, so a state that lasts less than that can be missed.
// Tests that wait for a passing phase must make it last longer.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline counts a condition that came true during the final sleep,
    // and means that a zero timeout still checks once.
    return predicate();
}

// Keeps the peer's order of requests, so index 0 is the earliest on that path. The result is a
// snapshot: call it again to see later requests.
std::vector<json> requests_to(const HttpPeer& peer, const std::string& path) {
    std::vector<json> out;
    for (const auto& r : peer.requests()) {
        if (r["path"] == path) out.push_back(r);
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so directory, log capture and pairing generation
// start afresh. Members are destroyed in reverse order of declaration, so their order here is part
// of the design.
class PairingFlow : public ::testing::Test {
protected:
    // A peer serving the script, with the edge base URL pointing at it.
    HttpPeer& serve(const json& script) {
        // The peer comes first because its origin is known only once it exists. A second call
        // would replace the peer and leave earlier references dangling.
        peer_.emplace(script, HttpPeer::Tls::Good);
        bootstrap_.emplace("BV_GATEWAY_BOOTSTRAP", peer_->origin());
        return *peer_;
    }

    // Call serve() first, so that the edge URL is set before the flow needs it. This returns as
    // soon as the flow is started; pairing goes on in the background on the executor.
    Provisioner start(std::chrono::milliseconds retry_wait = provision::kRetryWait) {
        return *executor_->block_on(start_flow(shared_, retry_wait));
    }

    bool wait_for_phase(const Provisioner& flow, const std::string& phase,
                        std::chrono::milliseconds timeout = 10s) {
        return wait_until([&] { return flow.state_json()["phase"] == phase; }, timeout);
    }

    std::filesystem::path config_path() const { return dir_.path() / "config.toml"; }

    // The peer's certificate has to verify against the test CA, so this must be in place before
    // the first TLS connection.
    ScopedEnv trust_{"SSL_CERT_FILE", (test_support::test_certs_dir() / "ca.pem").string()};
    ScopedEnv site_{"BV_GATEWAY_SITE_URL", kClaimSite};
    // Reappears in the start request as the hw_model "desk-1 (linux)".
    ScopedEnv hostname_{"HOSTNAME", "desk-1"};
    // Declared ahead of bootstrap_, so the variable holding the peer's address goes away before
    // the peer does.
    std::optional<HttpPeer> peer_;
    std::optional<ScopedEnv> bootstrap_;
    TempDir dir_;
    // Must follow dir_, whose path it uses. The path is the same one that config_path() gives.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>(dir_.path() / "config.toml");
    LogCapture logs_;
    // Last, so that its tasks stop before anything they use goes away.
    std::optional<Executor> executor_{std::in_place};
};

// The script asks for polls after 10 ms and then 1 ms, both under the floor, so the run takes
// about two seconds. A configuration error is planted beforehand to show that linking clears it.
TEST_F(PairingFlow, ShowsTheCodePollsAtMostOncePerSecondAndLinks) {
    auto& peer = serve({{"POST /device/pairing/start", {start_answer("p-1", "AB 12&x")}},
                        {"POST /device/pairing/status", {pending(1), claimed()}}});
    *shared_->config_error.lock() = "parsing config.toml: missing field `mode`";

    const Provisioner flow = start();
    EXPECT_EQ(flow.state_json().dump(), R"({"phase":"requesting"})");
    EXPECT_EQ(flow.generation, 1U);
    EXPECT_EQ(shared_->pairing_generation->load(), 1U);

    ASSERT_TRUE(wait_for_phase(flow, "awaiting_claim"));
    // The code stands in claim_url character for character as the service sent it.
    EXPECT_EQ(flow.state_json().dump(),
              R"({"claim_url":"https://claim.example/dashboard/devices?code=AB 12&x","code":"AB 12&x",)"
              R"("expires_at_unix_ms":1700000000000,"phase":"awaiting_claim"})");

    ASSERT_TRUE(wait_for_phase(flow, "linked"));
    EXPECT_EQ(flow.state_json().dump(), R"({"display_id":"disp-9","phase":"linked"})");

    // The requests: one start, then polls no faster than one per second.
    const auto starts = requests_to(peer, "/device/pairing/start");
    const auto polls = requests_to(peer, "/device/pairing/status");
    ASSERT_EQ(starts.size(), 1U);
    ASSERT_EQ(polls.size(), 2U);
    // Needs a named string: the match results hold iterators into it and are used until the end of
    // the test.
    const std::string start_body = starts[0]["body"];
    std::smatch secret;
    // The whole body must match, so an added or missing field fails here. Group 1 captures the 64
    // hex digits of the secret for comparison with the polls and the log.
    ASSERT_TRUE(std::regex_match(
        start_body, secret,
        std::regex(R"re(\{"app_version":"0\.1\.4","device_class":"timecode_gateway",)re"
                   R"re("device_secret":"([0-9a-f]{64})","hw_model":"desk-1 \(linux\)"\})re")))
        << start_body;
    EXPECT_EQ(starts[0]["headers"]["content-type"], "application/json");
    // Both polls must carry the secret sent at the start, together with the pairing id from the
    // answer.
    for (const auto& poll : polls) {
        EXPECT_EQ(poll["body"], R"({"device_secret":")" + secret[1].str() + R"(","pairing_id":"p-1"})");
    }
    // Times are in seconds. The first poll also waits out the one-second floor, counted from the
    // start request; 0.95 leaves 50 ms for timing noise.
    EXPECT_GE(polls[0]["t"].get<double>() - starts[0]["t"].get<double>(), 0.95);
    EXPECT_GE(polls[1]["t"].get<double>() - polls[0]["t"].get<double>(), 0.95);

    // The linked configuration: saved owner-only, shared, and the supervisor woken.
    struct stat info {};
    ASSERT_EQ(stat(config_path().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    auto loaded = bv_gateway_runtime::config::load(config_path());
    // Two layers are checked: that loading succeeded, and that it gave a configuration. The double
    // dereference below strips both.
    ASSERT_TRUE(loaded && loaded->has_value());
    // No configuration existed before, so linking builds on the defaults and fills in just these
    // two fields.
    GatewayConfig expected;
    expected.authority.device_token = "dev-tok-SECRET";
    expected.authority.display_id = "disp-9";
    EXPECT_EQ(**loaded, expected);
    EXPECT_EQ(*shared_->config.lock(), expected);
    EXPECT_FALSE(shared_->config_error.lock()->has_value());
    // With no session running there is nothing to restart; the wake permit alone tells the
    // supervisor to pick up the new configuration.
    EXPECT_FALSE(shared_->restart_pending.load());
    EXPECT_TRUE(shared_->wake_signal.has_permit());

    const std::string log = logs_.all_text();
    EXPECT_NE(log.find("info bv_gateway_runtime::provision: pairing code AB 12&x (claim at "
                       "https://claim.example/dashboard/devices?code=AB 12&x)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("info bv_gateway_runtime::provision: gateway linked to disp-9"), std::string::npos)
        << log;
    // Neither the device secret nor the token may reach the log, while the pairing code has to.
    EXPECT_EQ(log.find(secret[1].str()), std::string::npos);
    EXPECT_EQ(log.find("dev-tok-SECRET"), std::string::npos);

    // The task has ended (it dropped its share of Shared): no further requests.
    ASSERT_TRUE(wait_until([&] { return shared_.use_count() == 1; }, 5s));
    // Waiting for the task to end first makes this count final: one start and two polls.
    EXPECT_EQ(peer.requests().size(), 3U);
}

// Linking over an existing configuration must replace only the token and display id. The display
// id here is a single space, which is accepted and stored untrimmed; the table below shows that a
// missing one is an error.
TEST_F(PairingFlow, LinkingWhileASessionRunsKeepsTheRestOfTheConfigurationAndMarksARestart) {
    serve({{"POST /device/pairing/start", {start_answer("p-1", "C")}},
           {"POST /device/pairing/status", {claimed("tok-2", " ")}}});
    GatewayConfig current;
    current.authority.url = "wss://authority.example/ws";
    current.authority.connector_id = "rack-2";
    current.authority.device_token = "old";
    *shared_->config.lock() = current;
    *shared_->session.lock() = SessionView{SessionView::Generate{}};

    const Provisioner flow = start();
    ASSERT_TRUE(wait_for_phase(flow, "linked"));
    EXPECT_EQ(flow.state_json().dump(), R"({"display_id":" ","phase":"linked"})");
    current.authority.device_token = "tok-2";
    current.authority.display_id = " ";
    EXPECT_EQ(*shared_->config.lock(), current);
    auto loaded = bv_gateway_runtime::config::load(config_path());
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, current);
    // A running session is left alone and flagged for restart, unlike the first test, where the
    // flag stays false.
    EXPECT_TRUE(shared_->restart_pending.load());
    EXPECT_TRUE(shared_->session.lock()->has_value());  // the session keeps running
}

// The two attempts draw on one list of status answers: the 410 goes to p-1, then pending and
// claimed go to p-2. The odd state in the 410 body shows that the status code alone decides
// expiry.
TEST_F(PairingFlow, AnExpiredCodeStartsAFreshAttemptAtOnce) {
    auto& peer = serve(
        {{"POST /device/pairing/start", {start_answer("p-1", "FIRST"), start_answer("p-2", "SECOND")}},
         {"POST /device/pairing/status", {answer({{"state", "whatever"}}, 410), pending(), claimed()}}});
    const Provisioner flow = start();
    // value() supplies an empty string in phases that have no code, so the wait works across the
    // change from one attempt to the next.
    ASSERT_TRUE(wait_until([&] { return flow.state_json().value("code", "") == "SECOND"; }, 10s));
    ASSERT_TRUE(wait_for_phase(flow, "linked"));

    const auto starts = requests_to(peer, "/device/pairing/start");
    const auto polls = requests_to(peer, "/device/pairing/status");
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_LT(starts[1]["t"].get<double>() - polls[0]["t"].get<double>(), 0.5);  // no wait after an expiry
    // A fresh attempt makes a new device secret as well as getting a new code.
    EXPECT_NE(json::parse(starts[0]["body"].get<std::string>())["device_secret"],
              json::parse(starts[1]["body"].get<std::string>())["device_secret"]);
    EXPECT_NE(polls[1]["body"].get<std::string>().find("\"pairing_id\":\"p-2\""), std::string::npos);

    const std::string log = logs_.all_text();
    EXPECT_NE(
        log.find("info bv_gateway_runtime::provision: pairing attempt expired \u2014 starting a fresh code"),
        std::string::npos)
        << log;
    // Expiry is a normal outcome: it is logged as info and takes neither the failure path nor its
    // wait.
    EXPECT_EQ(log.find("pairing failed"), std::string::npos);
}

TEST_F(PairingFlow, AFailedAttemptIsPublishedAndRetriedAfterTheWait) {
    auto& peer = serve({{"POST /device/pairing/start", {answer("gone", 404), start_answer("p-2", "AGAIN")}},
                        {"POST /device/pairing/status", {claimed()}}});
    // The wait is also how long the failed phase stays visible: 600 ms gives the 10 ms sampler
    // many chances to see it.
    const Provisioner flow = start(600ms);
    ASSERT_TRUE(wait_for_phase(flow, "failed"));
    const std::string reason = "pairing start refused: HTTP status client error (404 Not Found) for url (" +
                               peer.origin() + "/device/pairing/start)";
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(flow.state_json(), (json{{"phase", "failed"}, {"reason", reason}}));
    ASSERT_TRUE(wait_for_phase(flow, "linked"));

    const auto starts = requests_to(peer, "/device/pairing/start");
    ASSERT_EQ(starts.size(), 2U);
    // The gap runs from the refused start to the next one, so it covers the 600 ms wait; 0.55
    // allows for timing noise.
    EXPECT_GE(starts[1]["t"].get<double>() - starts[0]["t"].get<double>(), 0.55);
    EXPECT_NE(logs_.all_text().find("warning bv_gateway_runtime::provision: pairing failed: " + reason),
              std::string::npos)
        << logs_.all_text();
}

TEST_F(PairingFlow, AttemptFailureTable) {
    // One peer serves every case, each under its own base path "/c<n>".
    const std::string start = "/device/pairing/start";
    const std::string status = "/device/pairing/status";
    // An empty status_answer leaves the status route out of the script, for attempts that must end
    // at the start request.
    struct Case {
        json start_answer;
        std::optional<json> status_answer;
        std::string expected;  // the outcome, "{base}" standing for the case's base URL
    };
    // Columns count in the dumped text. {"code":"C"} has 12 characters and the missing field is
    // noticed at its closing brace. In {"poll_interval_ms":null,"state":"pending"} the null ends
    // at column 24, because the keys are sorted.
    const std::vector<Case> cases = {
        {answer({{"code", "C"}}), std::nullopt,
         "error: pairing start response shape: missing field `pairing_id` at line 1 column 12"},
        // A redirect is not followed: its body is read as the answer.
        {{{"status", 307}, {"headers", {{"Location", "/elsewhere"}}}},
         std::nullopt,
         "error: pairing start response shape: EOF while parsing a value at line 1 column 0"},
        {answer("x", 500), std::nullopt,
         "error: pairing start refused: HTTP status server error (500 Internal Server Error) for url "
         "({base}/device/pairing/start)"},
        {start_answer("p", "C"), answer({}, 503),
         "error: pairing status refused: HTTP status server error (503 Service Unavailable) for url "
         "({base}/device/pairing/status)"},
        {start_answer("p", "C"), answer({{"state", "Pending"}}), "error: unexpected pairing state 'Pending'"},
        {start_answer("p", "C"), answer({{"state", "claimed"}, {"device_token", "t"}}),
         "error: claimed response missing token or display"},
        {start_answer("p", "C"), answer({{"state", "claimed"}, {"display_id", "d"}}),
         "error: claimed response missing token or display"},
        {start_answer("p", "C"), answer({{"state", "pending"}, {"poll_interval_ms", nullptr}}),
         "error: pairing status response shape: invalid type: null, expected u64 at line 1 column 24"},
        {start_answer("p", "C"), answer({{"state", "expired"}}, 410), "expired"},
    };
    // A valid start answer waits at the redirect's target, so following the redirect would change
    // the outcome instead of going unnoticed.
    json script = {{"POST /elsewhere", {start_answer("p", "C")}}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string prefix = "/c" + std::to_string(i);
        // The script maps a route to a list of answers, and json::array makes a one-element list
        // explicit.
        script["POST " + prefix + start] = json::array({cases[i].start_answer});
        if (cases[i].status_answer)
            script["POST " + prefix + status] = json::array({*cases[i].status_answer});
    }
    HttpPeer& peer = serve(script);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string base = peer.origin() + "/c" + std::to_string(i);
        // Overrides the fixture's setting for this round only, and must come before the attempt
        // runs.
        ScopedEnv bootstrap("BV_GATEWAY_BOOTSTRAP", base);
        auto [tx, rx] = Watch<ProvisionState>::channel(ProvisionState{ProvisionState::Requesting{}});
        std::string expected = cases[i].expected;
        // The 6 is the length of "{base}". For case 2 the expected URL becomes the peer's origin
        // plus "/c2/device/pairing/start"; cases without the placeholder stay as written.
        if (auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, base);
        EXPECT_EQ(executor_->block_on(one_attempt(shared_, tx)), expected) << "case " << i;
    }
    EXPECT_TRUE(requests_to(peer, "/elsewhere").empty());
    // None of these outcomes may leave a configuration behind, in memory or on disk.
    EXPECT_FALSE(shared_->config.lock()->has_value());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

// The script has one status answer while the test waits for two polls of p-2, so it relies on the
// peer serving an entry again. Pending answers keep both flows from linking.
TEST_F(PairingFlow, ASupersededFlowReadsIdleAndStopsPolling) {
    auto& peer =
        serve({{"POST /device/pairing/start", {start_answer("p-1", "OLD"), start_answer("p-2", "NEW")}},
               {"POST /device/pairing/status", {pending(1000)}}});
    const Provisioner first = start();
    ASSERT_TRUE(wait_for_phase(first, "awaiting_claim"));
    const Provisioner second = start();
    EXPECT_EQ(second.generation, 2U);
    // The older flow reads idle as soon as the newer one has started, without waiting for its own
    // task to notice.
    EXPECT_EQ(first.state_json().dump(), R"({"phase":"idle"})");
    // Recounts on each call. The quotes around the id make it match whole, so "p-1" would not
    // count a "p-10".
    const auto polls_of = [&](const std::string& id) {
        std::size_t n = 0;
        for (const auto& poll : requests_to(peer, "/device/pairing/status")) {
            if (poll["body"].get<std::string>().find("\"pairing_id\":\"" + id + "\"") != std::string::npos)
                ++n;
        }
        return n;
    };
    const std::size_t first_polls = polls_of("p-1");
    // Two polls of the newer flow are at least a second apart, which gives the older one time to
    // poll again if it were still running.
    ASSERT_TRUE(wait_until([&] { return polls_of("p-2") >= 2; }, 10s));
    // At most the poll that was in flight when the newer flow started.
    EXPECT_LE(polls_of("p-1"), first_polls + 1);
    EXPECT_EQ(first.state_json().dump(), R"({"phase":"idle"})");
    EXPECT_EQ(second.state_json()["code"], "NEW");
}

// Starts the task directly instead of through Provisioner, so that its end can be observed.
TEST_F(PairingFlow, TheTaskEndsAtItsNextCheckWhenSupersededOrShuttingDown) {
    serve({{"POST /device/pairing/start", {start_answer("p-1", "C")}},
           {"POST /device/pairing/status", {pending(1000)}}});
    // Superseding goes first because both rounds use the same shared state, and shutdown is begun
    // on it in the second.
    for (const bool shutdown : {false, true}) {
        // (Not a structured binding: clang 14 cannot capture those in a lambda.)
        auto channel = Watch<ProvisionState>::channel(ProvisionState{ProvisionState::Requesting{}});
        auto& tx = channel.first;
        auto& rx = channel.second;
        // fetch_add returns the old value, hence the + 1. The first round owns generation 1 and is
        // superseded by 2; the second owns 3.
        const std::uint64_t own = shared_->pairing_generation->fetch_add(1) + 1;
        std::promise<void> ended;
        // The completion handler fulfils the promise however the task ends, by returning or by an
        // exception.
        asio::co_spawn(executor_->worker_executor(), provision::run_pairing_task(shared_, tx, own, 100ms),
                       [&](std::exception_ptr) { ended.set_value(); });
        ASSERT_TRUE(wait_until([&] { return rx.borrow().phase.index() == 2; }, 10s));  // awaiting claim
        if (shutdown) {
            shared_->begin_shutdown();
        } else {
            shared_->pairing_generation->fetch_add(1);
        }
        // Polls are a second apart, so three seconds leave ample room for the task's next check.
        EXPECT_EQ(ended.get_future().wait_for(3s), std::future_status::ready);
        EXPECT_EQ(rx.borrow().phase.index(), 2U);  // nothing more was published
    }
}

TEST_F(PairingFlow, AConfigurationThatCannotBeWrittenFailsTheAttemptAndAFreshCodeFollows) {
    // The configuration's directory is a regular file.
    std::ofstream(dir_.path() / "blocked") << "x";
    // Replaced before the flow starts, so the flow works on this instance and its unusable path.
    shared_ = std::make_shared<Shared>(dir_.path() / "blocked" / "config.toml");
    auto& peer =
        serve({{"POST /device/pairing/start", {start_answer("p-1", "C1"), start_answer("p-2", "C2")}},
               {"POST /device/pairing/status", {claimed(), pending(1000)}}});
    // The failed phase lasts the retry wait: long enough that a poller starved
    // on a loaded machine still sees it.
    const Provisioner flow = start(3s);
    ASSERT_TRUE(wait_for_phase(flow, "failed"));
    const std::string reason = flow.state_json()["reason"];
    // rfind with position 0 tests for a prefix. What follows is the system's own error text, which
    // the test leaves open.
    EXPECT_EQ(reason.rfind("writing linked config: creating " + (dir_.path() / "blocked").string() + ": ", 0),
              0U)
        << reason;
    // A failed write leaves the configuration in memory unset and the supervisor asleep, so
    // nothing acts on a link that was not saved.
    EXPECT_FALSE(shared_->config.lock()->has_value());
    EXPECT_FALSE(shared_->wake_signal.has_permit());
    ASSERT_TRUE(wait_until([&] { return flow.state_json().value("code", "") == "C2"; }, 10s));
    EXPECT_EQ(requests_to(peer, "/device/pairing/start").size(), 2U);
}

TEST_F(PairingFlow, AConfigurationFileThatCouldNotBeLoadedIsKeptAside) {
    // The section header lacks its closing bracket, so this does not parse, yet it holds a URL the
    // user would not want to lose.
    const std::string unreadable = "mode = \"generate\"\n[authority\nurl = \"wss://precious.example\"\n";
    std::ofstream(config_path()) << unreadable;
    *shared_->config_error.lock() = "parsing config.toml: expected `]`";
    serve({{"POST /device/pairing/start", {start_answer("p-1", "C")}},
           {"POST /device/pairing/status", {claimed()}}});

    const Provisioner flow = start();
    ASSERT_TRUE(wait_for_phase(flow, "linked"));

    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        // The suffix is some run of digits, so the test matches the pattern and later takes the
        // real name from the directory.
        if (std::regex_match(entry.path().filename().string(),
                             std::regex(R"(config\.toml\.unreadable-\d+)"))) {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1U);
    // The old text must survive byte for byte, while the new file takes over the original name.
    EXPECT_EQ(read_file(kept[0]), unreadable);
    auto loaded = bv_gateway_runtime::config::load(config_path());
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->authority.device_token, std::optional<std::string>("dev-tok-SECRET"));
    EXPECT_FALSE(shared_->config_error.lock()->has_value());
    EXPECT_NE(logs_.all_text().find("info bv_gateway_runtime::provision: kept the unreadable config " +
                                    config_path().string() + " as " + kept[0].string()),
              std::string::npos)
        << logs_.all_text();
}

TEST_F(PairingFlow, APoisonedConfigLockEndsThePairingTaskOnly) {
    serve({{"POST /device/pairing/start", {start_answer("p-1", "C")}},
           {"POST /device/pairing/status", {claimed()}}});
    // Leaving the scope by an exception while the guard is held is what poisons the lock.
    EXPECT_THROW(
        {
            auto config = shared_->config.lock();
            throw std::runtime_error("holder stopped");
        },
        std::runtime_error);
    const Provisioner flow = start();
    ASSERT_TRUE(wait_until(
        [&] { return logs_.all_text().find("task stopped: config lock") != std::string::npos; }, 10s))
        << logs_.all_text();
    // The task stops without publishing a failed phase or retrying, so the last phase stays
    // readable. The stop comes before the file is written.
    EXPECT_EQ(flow.state_json()["phase"], "awaiting_claim");
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

}  // namespace
