// The local API's routes: bodies byte for byte, the save's merge rules, the
// device fallback, and a save racing the pairing link step.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_core/engine/roll_state.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/provision/pairing.hpp"
#include "common/json/reader.hpp"
#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "config_test_support.hpp"
#include "engine_fixtures.hpp"
#include "web_test_support.hpp"

namespace {

using brenovalt_mtc::FrameRate;
using bv_gateway_runtime::GatewayConfig;
using bv_gateway_runtime::SessionView;
using web_test::curl;

// Neither token appears in this body, so saving it leaves both to the merge with the held
// configuration. Other tests depend on its exact text: the size test on the two-byte display id,
// the nesting test on the closing brace being the last character.
const std::string kUsable =
    R"({"mode":"generate","authority":{"url":"ws://127.0.0.1:9/a","display_id":"d1","connector_id":"c1"}})";

// Reads in binary so that comparisons see the exact bytes. A path that cannot be opened gives an
// empty string, which lets a test take a before-image when nothing has been saved yet.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The argument is spliced in raw after connector_id, so it must bring its own leading comma. It
// may also close the authority and open another section: `},"consume":{"timecode_offset_ms":5`
// works because the first of the two braces added here then closes consume and the second closes
// the body.
std::string with_authority(const std::string& members) {
    return R"({"mode":"generate","authority":{"url":"ws://127.0.0.1:9/a","display_id":"d1","connector_id":"c1")" +
           members + "}}";
}

// Each test gets a server started with default options, then arranges the shared state directly
// and drives the routes over HTTP.
class Routes : public web_test::WebFixture {
protected:
    void SetUp() override { start(); }

    // Replaces the configuration in memory and writes no file, so the file at config_path comes
    // into being with a test's first successful save. The URL differs from the one in the request
    // bodies, so a save that went through is visible in the held configuration.
    void hold(const std::optional<std::string>& token, const std::optional<std::string>& device_token) {
        GatewayConfig config;
        config.authority.url = "ws://127.0.0.1:9/held";
        config.authority.token = token;
        config.authority.device_token = device_token;
        *shared_->config.lock() = config;
    }

    // Builds the session state that the routes inspect without running a session. The engine is
    // taken by value and moved behind its own mutex, so one prepared engine can serve several
    // views. The failure counters start at the given values, and no test here moves the manual
    // clock from 0.0.
    static SessionView generate_view(bv_gateway_core::OutputEngine engine = {},
                                     std::uint32_t midi_failures = 0, bool ltc_failed = false) {
        SessionView::Generate view;
        auto failures = std::make_shared<bv_gateway_runtime::session::OutputFailures>();
        failures->midi_sends.store(midi_failures);
        failures->ltc_outputs_down.store(ltc_failed ? 1 : 0);
        view.send_failures = failures;
        view.output_engine = std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>(
            "engine lock", std::move(engine));
        view.ref_clock = std::make_shared<bv_gateway_runtime::ManualClock>(0.0);
        return SessionView{std::move(view)};
    }
    // As a member it takes effect before SetUp starts the server and lasts for the whole test. The
    // token checks expect values from the request body or the held configuration, so a token in
    // the runner's environment must not play a part.
    test_support::ScopedEnv no_env_token_{"BV_GATEWAY_TOKEN", std::nullopt};
};

// Each merge result is checked in three places: the reply, the configuration in memory and the
// file read back from disk. A merge that reached just one of the two copies would fail here.
TEST_F(Routes, SaveMergesTheHeldTokens) {
    // The held_ fields are the state before the save; token and device are what must be there
    // after it.
    struct Case {
        const char* name;
        std::optional<std::string> held_token;
        std::optional<std::string> held_device;
        std::string body;
        std::optional<std::string> token;
        std::optional<std::string> device;
    };
    // An absent, empty or null token keeps the held one, and token_set changes nothing in either
    // direction: with false beside a new token, the new token still wins. The spaces in " tok-B "
    // must survive, since the value is stored untrimmed. A device token follows the body when
    // present and is kept otherwise.
    const std::vector<Case> cases = {
        {"masked echo keeps the token", "tok-A", "dev-A", with_authority(R"(,"token_set":true)"), "tok-A",
         "dev-A"},
        {"empty token keeps it", "tok-A", std::nullopt, with_authority(R"(,"token":"")"), "tok-A",
         std::nullopt},
        {"null token keeps it", "tok-A", std::nullopt, with_authority(R"(,"token":null)"), "tok-A",
         std::nullopt},
        {"new token replaces it", "tok-A", "dev-A", with_authority(R"(,"token":" tok-B ","token_set":false)"),
         " tok-B ", "dev-A"},
        {"device token in the body is used", std::nullopt, "dev-A",
         with_authority(R"(,"device_token":"dev-B")"), std::nullopt, "dev-B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets both tokens, because the previous case's save has replaced the held
        // configuration.
        hold(c.held_token, c.held_device);
        const auto reply = put_config(c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // No session is set in this test, so there is nothing to restart and the flag is false.
        EXPECT_EQ(reply.body, R"({"restart_pending":false,"saved":true})");
        // Takes a copy, so the lock is released at the end of this statement and not held through
        // the checks and the file load below.
        const auto held = *shared_->config.lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->authority.token, c.token);
        EXPECT_EQ(held->authority.device_token, c.device);
        auto loaded = bv_gateway_runtime::config::load(shared_->config_path);
        // Two layers are tested before the double dereference: that loading succeeded, and that it
        // produced a configuration.
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ((*loaded)->authority.token, c.token);
        EXPECT_EQ((*loaded)->authority.device_token, c.device);
    }
}

// The flag is worked out anew by each save from whether a session is present at that moment. The
// same body therefore answers true with a session and false once it is gone.
TEST_F(Routes, SaveSetsRestartPendingAndClearsTheLoadError) {
    hold("tok-A", std::nullopt);
    *shared_->config_error.lock() = "config unusable: broken";
    *shared_->session.lock() = generate_view();
    EXPECT_EQ(put_config(kUsable).body, R"({"restart_pending":true,"saved":true})");
    EXPECT_TRUE(shared_->restart_pending.load());
    EXPECT_FALSE(shared_->config_error.lock()->has_value());

    *shared_->session.lock() = std::nullopt;
    // The flag is still true from the first save, so this one has to lower it, not just leave it
    // alone.
    EXPECT_EQ(put_config(kUsable).body, R"({"restart_pending":false,"saved":true})");
    EXPECT_FALSE(shared_->restart_pending.load());
}

// The three refusals come from successive stages: the shape of the body, the completeness of a
// well-shaped configuration, and the write to disk. The state is compared once at the end, which
// covers all three.
TEST_F(Routes, RefusedSavesChangeNothing) {
    hold("tok-A", "dev-A");
    *shared_->config_error.lock() = "kept";
    const auto before = *shared_->config.lock();

    const auto shape = put_config(R"({"mode":"sideways","authority":{}})");
    EXPECT_EQ(shape.status, 422);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The detail after the prefix is left open.
    EXPECT_EQ(shape.body.rfind(R"({"error":"config shape: )", 0), 0U) << shape.body;

    // This body has a valid shape but an empty URL, so it gets past the first stage and is
    // answered with a list of problems.
    const auto incomplete = put_config(R"({"mode":"generate","authority":{"url":""}})");
    EXPECT_EQ(incomplete.status, 422);
    EXPECT_EQ(incomplete.body.rfind(R"({"error":"config incomplete","problems":[")", 0), 0U)
        << incomplete.body;

    // The configuration path is a directory: the save itself fails.
    std::filesystem::create_directories(shared_->config_path);
    const auto unsaved = put_config(kUsable);
    EXPECT_EQ(unsaved.status, 500);
    EXPECT_EQ(unsaved.body.rfind(R"({"error":"save failed: )", 0), 0U) << unsaved.body;

    // The failed write matters most here: that body was otherwise acceptable, so this shows that
    // memory is not updated when the file could not be written.
    EXPECT_EQ(*shared_->config.lock(), before);
    EXPECT_EQ(*shared_->config_error.lock(), std::optional<std::string>("kept"));
}

// Every integer of the configuration is checked against its field's range
// and what the file can hold before anything is saved: beyond them the save
// is refused as a shape fault naming the field, and the file and the held
// configuration stay. Integers past 2^64 - 1 reach the reader as floating
// point.
TEST_F(Routes, IntegersOutOfRangeAreRefusedNamingTheirFieldBeforeSaving) {
    hold("tok-A", std::nullopt);
    struct Case {
        std::string section;  // what follows the authority's members, up to the value
        std::string value;
        int status;
        std::string error;
    };
    // Covers integers that fit an unsigned 64-bit field but not the signed 64-bit integers of the
    // file. 9223372036854775808 is 2^63, one more than the largest signed value.
    const auto refusal = [](const std::string& field, const std::string& value) {
        return "config shape: " + field + ": invalid value: integer `" + value +
               "`, expected at most 9223372036854775807, the largest the configuration file holds";
    };
    // The rows sit on both sides of each bound. 2^63 - 1 is saved and 2^63 is refused by the
    // file's limit. 2^64 - 1 is still read as an integer and gets that same message, while 2^64
    // arrives as floating point and is refused by type. The port has its own narrower range, 65535
    // against 65536.
    const std::vector<Case> cases = {
        {R"(,"heartbeat_s":)", "9223372036854775807", 200, ""},
        {R"(,"heartbeat_s":)", "9223372036854775808", 422,
         refusal("authority.heartbeat_s", "9223372036854775808")},
        {R"(,"heartbeat_s":)", "18446744073709551615", 422,
         refusal("authority.heartbeat_s", "18446744073709551615")},
        {R"(},"consume":{"timecode_offset_ms":)", "9223372036854775807", 200, ""},
        {R"(},"consume":{"timecode_offset_ms":)", "9223372036854775808", 422,
         refusal("consume.timecode_offset_ms", "9223372036854775808")},
        {R"(,"heartbeat_s":)", "18446744073709551616", 422,
         "config shape: authority.heartbeat_s: invalid type: floating point `1.8446744073709552e19`, "
         "expected u64"},
        {R"(,"heartbeat_s":)", "1000000000000000000000000000000", 422,
         "config shape: authority.heartbeat_s: invalid type: floating point `1e30`, expected u64"},
        {R"(,"heartbeat_s":)", "-1", 422,
         "config shape: authority.heartbeat_s: invalid value: integer `-1`, expected u64"},
        {R"(},"consume":{"timecode_offset_ms":)", "-1", 422,
         "config shape: consume.timecode_offset_ms: invalid value: integer `-1`, expected u64"},
        {R"(},"web":{"port":)", "65535", 200, ""},
        {R"(},"web":{"port":)", "65536", 422,
         "config shape: web.port: invalid value: integer `65536`, expected u16"},
        {R"(},"web":{"port":)", "-1", 422,
         "config shape: web.port: invalid value: integer `-1`, expected u16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section + c.value);
        // Taken afresh in every pass, because an accepted row changes both the held configuration
        // and the file that the next refused row is compared with.
        const auto before = *shared_->config.lock();
        const std::string file_before = file_text(shared_->config_path);
        const auto reply = put_config(with_authority(c.section + c.value));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // An accepted save is meant to change the state, so the checks below apply to refusals
        // alone.
        if (c.status == 200) continue;
        EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})");
        EXPECT_EQ(*shared_->config.lock(), before);
        EXPECT_EQ(file_text(shared_->config_path), file_before);
    }
}

// A save the next start could not read is refused before anything is
// written: the configuration's file would be larger than the reader takes.
// The file on disk and the held configuration stay; at the limit the save
// goes through, and what it wrote reads back, in ours and in Python's tomllib.
TEST_F(Routes, ASaveTheNextStartCouldNotReadIsRefused) {
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    // The token must be held before the baseline save: it is merged into that file and into the
    // later ones, so it counts equally in all their sizes.
    hold("tok-A", std::nullopt);
    ASSERT_EQ(put_config(kUsable).status, 200);
    const std::string saved_before = file_text(shared_->config_path);
    const auto held_before = *shared_->config.lock();
    *shared_->config_error.lock() = "kept";
    // The saved file's size with a display id of `length` bytes.
    const std::size_t overhead = saved_before.size() - std::string("d1").size();
    const auto body_with_display_id = [](const std::string& display_id) {
        return R"({"mode":"generate","authority":{"url":"ws://127.0.0.1:9/a","display_id":")" + display_id +
               R"(","connector_id":"c1"}})";
    };

    // One byte past the limit, so the refusal must report 1048577.
    const std::string over(kLimit - overhead + 1, 'x');
    const auto refused = put_config(body_with_display_id(over));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, R"({"error":"config too large: its file would be )" + std::to_string(kLimit + 1) +
                                R"( bytes, more than the 1048576 bytes the bridge reads of it"})");
    EXPECT_EQ(file_text(shared_->config_path), saved_before);
    EXPECT_EQ(*shared_->config.lock(), held_before);
    EXPECT_EQ(*shared_->config_error.lock(), std::optional<std::string>("kept"));

    const std::string at_limit(kLimit - overhead, 'x');
    const auto accepted = put_config(body_with_display_id(at_limit));
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    // Also confirms the overhead arithmetic: had it been off, the refusal above would not have
    // been tested right at the boundary.
    EXPECT_EQ(std::filesystem::file_size(shared_->config_path), kLimit);
    auto loaded = bv_gateway_runtime::config::load(shared_->config_path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().one_line();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->authority.display_id, at_limit);
    EXPECT_EQ(config_test::parse_with_tomllib(shared_->config_path)["authority"]["display_id"], at_limit);
}

// A body nests at most as deep as the configuration file may: at the bound it
// is read (the unknown member ignored) and saved, one level more is refused
// before it is read, and the held configuration stays.
TEST_F(Routes, DeepBodiesAreReadUpToTheNestingBound) {
    // Drops the closing brace of kUsable, adds a member of nested arrays and closes the object
    // again. Three levels give `"x":[[]]`: the object and two arrays. The count must be at least
    // 2, since with 1 the member would have no value.
    const auto body_nesting = [](std::size_t levels) {  // the body's own object is one
        return kUsable.substr(0, kUsable.size() - 1) + R"(,"x":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    hold("tok-A", "dev-A");
    const auto at_bound = put_config(body_nesting(common::json::max_depth));
    EXPECT_EQ(at_bound.status, 200) << at_bound.body;

    // Taken after the accepted save, which has already replaced what hold() put there.
    const auto before = *shared_->config.lock();
    const auto over = put_config(body_nesting(common::json::max_depth + 1));
    // The status is 400 and not 422 because the body fails as JSON, before its shape is looked at.
    // The reply is plain text, not an error object.
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(
        over.body.rfind("Failed to parse the request body as JSON: recursion limit exceeded at line 1", 0),
        0U)
        << over.body;
    EXPECT_EQ(*shared_->config.lock(), before);
}

// Walks the route through its answers in order: no session, a session that is linked, an unlinked
// one, and a repeat that comes too soon. The order matters, because the honored request is what
// causes the next one to be turned away.
TEST_F(Routes, RecheckAndRestartRefusals) {
    EXPECT_EQ(curl("-X POST " + url("/api/link/recheck")).body, R"({"error":"no session is running"})");

    auto view = generate_view();
    // A copy of the monitor, taken before the view goes into the shared state. Setting it unlinked
    // below must be seen by the route, so the test relies on copies of a monitor sharing their
    // state.
    auto monitor = std::get<SessionView::Generate>(view.kind).monitor;
    *shared_->session.lock() = view;
    const auto linked = curl("-X POST " + url("/api/link/recheck"));
    EXPECT_EQ(linked.status, 409);
    EXPECT_EQ(linked.body, R"({"error":"this bridge is not unlinked — nothing to re-check"})");

    monitor.set_unlinked(true);
    const auto first = curl("-X POST " + url("/api/link/recheck"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"rechecking":true})");
    const auto second = curl("-X POST " + url("/api/link/recheck"));
    EXPECT_EQ(second.status, 429);
    // The wait is expected as the full 10000 ms, with nothing taken off for the time between the
    // two requests.
    EXPECT_EQ(second.body,
              R"({"error":"a re-check was already honored moments ago","retry_after_ms":10000})");
}

TEST_F(Routes, RestartIsRefusedOnlyWhileAnOutputIsArmedOrRolling) {
    using namespace bv_gateway_core::engine_fixtures;
    const std::vector<bv_gateway_core::OutputLeg> legs = {mtc_leg("Port 1", FrameRate::Fps25)};
    // The long preroll is what leaves this engine armed at time 0.0 instead of rolling.
    auto armed_start = start_at(1, 1000, 0);
    armed_start.preroll_ms = 5000;
    bv_gateway_core::OutputEngine armed;
    armed.apply_start(armed_start, legs, good_clock(), 0.0);
    auto stopped = rolling(start_at(1, 1000, 0), legs);
    stopped.apply_stop(stop_of(2));
    // A consuming session has an input engine and no output to protect, so its restart must go
    // through.
    SessionView::Consume consume;
    consume.input_engine = std::make_shared<common::LabelledMutex<bv_gateway_core::InputEngine>>(
        "engine lock", bv_gateway_core::InputEngine::for_mtc(std::nullopt));
    consume.ref_clock = std::make_shared<bv_gateway_runtime::ManualClock>(0.0);

    // The common tail of the refusals. It closes the JSON string and object that each row's raw
    // literal opens, so a row supplies just the part up to the output's state.
    const std::string refused = " — stop the output from the operator surface first\"}";
    struct Case {
        const char* name;
        std::optional<SessionView> view;
        int status;
        std::string body;
    };
    // Both faults are placed against their healthy neighbours. Three failed MIDI sends still count
    // as rolling and refuse the restart, while a fourth marks the device as lost and allows it.
    // For LTC, a single output down is enough to release an armed engine.
    const std::vector<Case> cases = {
        {"no session", std::nullopt, 200, R"({"restarting":true})"},
        {"idle", generate_view(), 200, R"({"restarting":true})"},
        {"armed", generate_view(armed), 409, R"({"error":"restart refused: output is armed)" + refused},
        {"rolling", generate_view(rolling(start_at(1, 1000, 0), legs)), 409,
         R"({"error":"restart refused: output is rolling)" + refused},
        {"rolling, three failed sends", generate_view(rolling(start_at(1, 1000, 0), legs), 3), 409,
         R"({"error":"restart refused: output is rolling)" + refused},
        // A faulted output is not rolling: the restart is the operator's way back.
        {"rolling into a lost MIDI device", generate_view(rolling(start_at(1, 1000, 0), legs), 4), 200,
         R"({"restarting":true})"},
        {"armed with a failed LTC stream", generate_view(armed, 0, true), 200, R"({"restarting":true})"},
        {"stopped", generate_view(stopped), 200, R"({"restarting":true})"},
        {"consume", SessionView{consume}, 200, R"({"restarting":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *shared_->session.lock() = c.view;
        const auto reply = curl("-X POST " + url("/api/restart"));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(shared_->restart_signal->has_permit(), c.status == 200);
        // Uses up the permit with a zero wait. Otherwise the permit from "idle" would still be
        // there when "armed" is refused, and the check above would fail for that row. After a
        // refusal there is no permit and the wait ends at once.
        executor_.block_on(shared_->restart_signal->wait_for(std::chrono::milliseconds(0)));
    }
}

// The saved body carries no device token, so every save copies the held one. If a link could slip
// in between that read and the write, the save would put the older token back over the newer one.
TEST_F(Routes, SaveRacingTheLinkStepNeverLosesTheDeviceToken) {
    hold(std::nullopt, "dev-0");
    constexpr int kLinks = 40;
    std::atomic<bool> linking{true};
    std::thread linker([&] {
        for (int i = 1; i <= kLinks; ++i) {
            bv_gateway_runtime::StatusResponse claimed{"claimed", 3000, "dev-" + std::to_string(i), "d1"};
            EXPECT_TRUE(shared_->link(claimed));
        }
        linking = false;
    });
    int saves = 0;
    // Saves go on for as long as links are being made, and at least five are made even if the
    // linker finishes first.
    while (linking || saves < 5) {
        EXPECT_EQ(put_config(kUsable).status, 200);
        ++saves;
    }
    // The thread must be joined before its object is destroyed, or the program terminates. The
    // loop above uses non-fatal checks, so a failed save cannot return from the test before this
    // point.
    linker.join();
    const std::string last = "dev-" + std::to_string(kLinks);
    EXPECT_EQ((*shared_->config.lock())->authority.device_token, last);
    // The file is checked as well as memory, since the two could end up with different tokens if
    // saves and links wrote them in different orders.
    auto loaded = bv_gateway_runtime::config::load(shared_->config_path);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->authority.device_token, last);
}

// Does not start the server in SetUp, because the test has to pass its own listers to start().
class Devices : public web_test::WebFixture {};

// The four lists under their keys, names in platform order; a MIDI list
// that fails is an empty list. (What answers carry while a scan runs or
// wedges: device_lists_test.cpp.)
TEST_F(Devices, ListsInPlatformOrderUnderTheirKeys) {
    bv_gateway_runtime::web::ServerOptions options;
    // The order is positional: MIDI outputs, MIDI inputs, audio outputs, audio inputs. The MIDI
    // listers return a Result and can report a failure; the audio ones return a plain list.
    options.listers = {
        [] {
            // Deliberately out of alphabetical order, so a sorted answer would not match.
            return common::Result<std::vector<std::string>>(std::vector<std::string>{"Port B", "Port A"});
        },
        [] { return common::Result<std::vector<std::string>>(common::Error("MIDI subsystem init failed")); },
        [] { return std::vector<std::string>{"Speakers"}; },
        [] { return std::vector<std::string>{}; },
    };
    start(options);
    const std::string listed =
        R"({"audio_inputs":[],"audio_outputs":["Speakers"],"inputs":[],"outputs":["Port B","Port A"]})";
    EXPECT_EQ(curl(url("/api/devices")).body, listed);
    // With one lister failing and no session set, the state route must still answer.
    EXPECT_EQ(curl(url("/api/state")).status, 200);
}

}  // namespace
