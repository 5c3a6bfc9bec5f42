// The pieces of pairing that need no edge service: answers, labels, URLs,
// the secret, the published state and the handle.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/provision/pairing.hpp"
#include "bv_gateway_runtime/provision/provisioner.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "common/broken_invariant.hpp"
#include "runtime_test_support/http_peer.hpp"

namespace {

namespace provision = bv_gateway_runtime::provision;
using bv_gateway_runtime::Provisioner;
using bv_gateway_runtime::ProvisionState;
using bv_gateway_runtime::Watch;
using test_support::ScopedEnv;

// Flattens a parsed answer to its fields joined by "|", or to "error: " and the one-line error, so
// one table of strings covers accepted and refused bodies alike.
std::string start_text(const std::string& body) {
    auto read = provision::read_start_response(body);
    if (!read) return "error: " + read.error().one_line();
    return read->pairing_id + "|" + read->code + "|" + std::to_string(read->expires_at_unix_ms) + "|" +
           std::to_string(read->poll_interval_ms);
}

// The order here is state, poll interval, device token, display id. An absent string leaves
// nothing between its bars, so "pending|3000||" means that both optional strings came back empty.
std::string status_text(const std::string& body) {
    auto read = provision::read_status_response(body);
    if (!read) return "error: " + read.error().one_line();
    return read->state + "|" + std::to_string(read->poll_interval_ms) + "|" + read->device_token + "|" +
           read->display_id;
}

TEST(PairingAnswers, StartResponseTable) {
    // Only `pairing_id` and `code` are required; a missing expiry reads as 0 and a missing
    // interval as 3000. Object keys may come in any order and the unknown `x` is ignored. An array
    // is read by position, so ["p","C",1,2] gives expiry 1 and interval 2, and its last two
    // elements may be left out. An explicit null is not the same as a missing field: it is
    // refused. A missing field is reported at the closing brace, which is column 12 of
    // {"code":"C"}.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"pairing_id":"p","code":"C"})", "p|C|0|3000"},
        {R"({"code":"C","poll_interval_ms":10,"expires_at_unix_ms":99,"pairing_id":"p","x":null})",
         "p|C|99|10"},
        {R"(["p","C"])", "p|C|0|3000"},
        {R"(["p","C",1,2])", "p|C|1|2"},
        {R"({"code":"C"})", "error: missing field `pairing_id` at line 1 column 12"},
        {R"({"pairing_id":"p"})", "error: missing field `code` at line 1 column 18"},
        {R"({"pairing_id":"p","code":"C","poll_interval_ms":null})",
         "error: invalid type: null, expected u64 at line 1 column 52"},
        {R"({"pairing_id":"p","code":"C","expires_at_unix_ms":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 52"},
        {R"(["p"])",
         "error: invalid length 1, expected struct StartResponse with 4 elements at line 1 column 5"},
        {"[]", "error: invalid length 0, expected struct StartResponse with 4 elements at line 1 column 2"},
        {"7", "error: invalid type: integer `7`, expected struct StartResponse at line 1 column 1"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(start_text(body), expected) << body;
}

TEST(PairingAnswers, StatusResponseTable) {
    // Only `state` is required. The array form has the interval second, so ["pending",5] polls
    // every 5. A number with a fraction part is refused even when it is whole, as 2.0 is. A
    // repeated key is reported where the second key ends, at column 20, before its value is read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"state":"pending"})", "pending|3000||"},
        {R"({"state":"claimed","device_token":"t","display_id":" "})", "claimed|3000|t| "},
        {R"(["pending",5])", "pending|5||"},
        {R"({"device_token":"t"})", "error: missing field `state` at line 1 column 20"},
        {R"({"state":"claimed","device_token":null})",
         "error: invalid type: null, expected a string at line 1 column 38"},
        {R"({"state":"pending","poll_interval_ms":2.0})",
         "error: invalid type: floating point `2.0`, expected u64 at line 1 column 41"},
        {R"({"state":"a","state":"b"})", "error: duplicate field `state` at line 1 column 20"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"[]", "error: invalid length 0, expected struct StatusResponse with 4 elements at line 1 column 2"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(status_text(body), expected) << body;
}

TEST(PairingParts, ClaimUrlKeepsTheCodeAsReceived) {
    EXPECT_EQ(provision::claim_url("https://claim.example", "AB12"),
              "https://claim.example/dashboard/devices?code=AB12");
    // All trailing slashes of the base go, not just one, and the code is inserted without
    // percent-encoding: its space, "&" and "=" stay as they are.
    EXPECT_EQ(provision::claim_url("https://claim.example///", "A B&c=d"),
              "https://claim.example/dashboard/devices?code=A B&c=d");
    // A path in the base is kept; only the slash at its end is dropped before the fixed path is
    // added.
    EXPECT_EQ(provision::claim_url("https://claim.example/app/", "X"),
              "https://claim.example/app/dashboard/devices?code=X");
}

TEST(PairingParts, SiteUrlComesFromTheEnvironmentWhenUsable) {
    {
        ScopedEnv unset("BV_GATEWAY_SITE_URL", std::nullopt);
        EXPECT_EQ(provision::site_url(), "https://brenovalt.example");
    }
    {
        // An empty value counts as unset and gives the default site, too.
        ScopedEnv empty("BV_GATEWAY_SITE_URL", "");
        EXPECT_EQ(provision::site_url(), "https://brenovalt.example");
    }
    // A usable value is returned unchanged: neither the slash nor the space at its end is trimmed
    // here.
    ScopedEnv set("BV_GATEWAY_SITE_URL", "https://claim.example/ ");
    EXPECT_EQ(provision::site_url(), "https://claim.example/ ");
}

TEST(PairingParts, DeviceLabelTable) {
    // For both variables nullopt means unset, which the label treats differently from a set but
    // empty string.
    struct Case {
        std::optional<std::string> hostname;
        std::optional<std::string> computername;
        std::string expected;
    };
    // HOSTNAME is tried first, then COMPUTERNAME, then the fixed product name. An empty HOSTNAME
    // still ends the search, so its row gets the fixed name and not "pc". Names are not trimmed: "
    // spaced " keeps its last space, which together with the separator makes two before "(linux)".
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "Vudiduri Vodovi (linux)"},
        {"desk-1", "pc", "desk-1 (linux)"},
        {std::nullopt, "pc", "pc (linux)"},
        {"", "pc", "Vudiduri Vodovi (linux)"},  // set, even empty: COMPUTERNAME is not consulted
        {"bad\xFF", "pc", "pc (linux)"},        // not valid text: as if unset
        {" spaced ", std::nullopt, " spaced  (linux)"},
    };
    for (const auto& c : cases) {
        // Both variables are set or cleared for every row, so the names of the machine running the
        // test cannot leak into a label.
        ScopedEnv hostname("HOSTNAME", c.hostname);
        ScopedEnv computername("COMPUTERNAME", c.computername);
        EXPECT_EQ(provision::device_label(), c.expected);
    }
}

TEST(PairingParts, EverySecretIsFreshLowerCaseHex) {
    // The set drops duplicates, so a final size of 20 after 20 inserts proves that no two secrets
    // were equal. Each has 64 hex digits, enough for 32 bytes.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto secret = provision::device_secret();
        // Must stop the test on failure, since the next lines dereference the result.
        ASSERT_TRUE(secret);
        EXPECT_TRUE(std::regex_match(*secret, std::regex("[0-9a-f]{64}"))) << *secret;
        seen.insert(*secret);
    }
    EXPECT_EQ(seen.size(), 20U);
}

// The dumped text is compared whole, so key order and spacing count as well as the values. `phase`
// therefore has no fixed place: it follows `display_id` but precedes `reason`.
TEST(ProvisionStateJson, EachPhaseWithItsFieldsInAlphabeticalOrder) {
    EXPECT_EQ(ProvisionState{ProvisionState::Idle{}}.serialize().dump(), R"({"phase":"idle"})");
    EXPECT_EQ(ProvisionState{ProvisionState::Requesting{}}.serialize().dump(), R"({"phase":"requesting"})");
    // The expiry is 2^64 - 1, the largest unsigned 64-bit value; passing through a signed integer
    // or a double would change its digits. The outer parentheses keep the commas inside the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(
        (ProvisionState{ProvisionState::AwaitingClaim{"A B", "https://c/dashboard/devices?code=A B",
                                                      18446744073709551615ULL}})
            .serialize()
            .dump(),
        R"({"claim_url":"https://c/dashboard/devices?code=A B","code":"A B","expires_at_unix_ms":18446744073709551615,"phase":"awaiting_claim"})");
    EXPECT_EQ(ProvisionState{ProvisionState::Linked{"d-1"}}.serialize().dump(),
              R"({"display_id":"d-1","phase":"linked"})");
    EXPECT_EQ(ProvisionState{ProvisionState::Failed{"pairing start refused: x"}}.serialize().dump(),
              R"({"phase":"failed","reason":"pairing start refused: x"})");
}

// A handle holds the receiving end, a counter shared with others and its own number. It reports
// the published state only while the counter still equals that number, here 3.
TEST(ProvisionerHandle, ASupersededHandleReadsIdleWhateverItsFlowPublished) {
    auto [tx, rx] = Watch<ProvisionState>::channel(ProvisionState{ProvisionState::Requesting{}});
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(3);
    const Provisioner handle{rx, counter, 3};
    EXPECT_EQ(handle.state_json().dump(), R"({"phase":"requesting"})");
    // The handle reads the channel's current value at each call, so a later send shows through the
    // same handle.
    tx.send(ProvisionState{ProvisionState::Linked{"d"}});
    EXPECT_EQ(handle.state_json().dump(), R"({"display_id":"d","phase":"linked"})");
    // Nothing new is sent here: the channel still holds Linked, and the step from 3 to 4 alone
    // turns the answer to idle.
    counter->store(4);
    EXPECT_EQ(handle.state_json().dump(), R"({"phase":"idle"})");
}

// The test body runs on the test's own thread, not on the executor, so start must throw instead of
// beginning a flow.
TEST(ProvisionerHandle, StartingOutsideTheExecutorIsABrokenInvariant) {
    auto shared = std::make_shared<bv_gateway_runtime::Shared>("config.toml");
    EXPECT_THROW((void)Provisioner::start(shared), common::BrokenInvariant);
}

}  // namespace
