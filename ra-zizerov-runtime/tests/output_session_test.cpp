// The output session end to end against the test authority and the test
// edge service: session start, heartbeats, commands and their statuses,
// disconnects, backoff, credential re-exchange, parking and stop.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "bv_gateway_runtime/session/output_session.hpp"
#include "runtime_test_support/authority_peer.hpp"
#include "common_test_support/eventually.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "runtime_test_support/output_session_run.hpp"
#include "runtime_test_support/ulid_check.hpp"
#include "runtime_test_support/virtual_session_time.hpp"
#include "support/timeout_scale.hpp"

namespace {

namespace session = bv_gateway_runtime::session;
using namespace std::chrono_literals;
using brenovalt_mtc::FrameRate;
using bv_gateway_core::OutputKind;
using bv_gateway_core::OutputLeg;
using json = nlohmann::json;
using session::SessionConfig;
using test_support::AuthorityPeer;
using test_support::HttpPeer;
using test_support::LogCapture;
using test_support::OutputSessionRun;
using test_support::VirtualSessionTime;
using Waits = std::vector<std::chrono::milliseconds>;

constexpr double kStartRef = 1'000'000.0;  // the test clock's time when the run begins

// How late, in seconds, a connection attempt or message may arrive after its
// due time: a connection and, where one comes first, an exchange on loopback,
// and a stall of the machine (up to about 125 ms on a virtual machine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlack = 0.5;
#else
constexpr double kSlack = 0.35;
#endif

// Settings on virtual time: the waits of the session are recorded, and they
// end at once or when the test advances the clock past them.
SessionConfig settings_for(const std::string& url, std::chrono::milliseconds heartbeat = 1s,
                           std::shared_ptr<VirtualSessionTime> time = std::make_shared<VirtualSessionTime>()) {
    // The default for time is made anew at each call, so two tests never share recorded waits. A
    // test that has to move the clock or hold the waits passes its own object and keeps a pointer
    // to it.
    SessionConfig settings;
    settings.time = std::move(time);
    settings.authority_url = url;
    settings.token = "tok";
    settings.display_id = "disp";
    settings.connector_id = "conn-1";
    settings.legs = {OutputLeg{"Port A", OutputKind::Mtc, FrameRate::Fps30}};
    settings.heartbeat = heartbeat;
    settings.connector_generation = 5;
    return settings;
}

// Settings of a paired connector: address and token are left empty and have to come from the
// bundle that the edge service hands out for the device token. A connection to the authority thus
// shows that an exchange took place.
SessionConfig paired_settings(const std::string& edge_origin,
                              std::shared_ptr<VirtualSessionTime> time = std::make_shared<VirtualSessionTime>()) {
    auto settings = settings_for("", 1s, std::move(time));
    settings.token.clear();
    settings.exchange = session::ExchangeCreds(edge_origin, "device-token");
    return settings;
}

// The answers in before are given first, one for each request, and then the bundle, which as the
// last entry also serves later requests. Its display and connector ids differ from those in
// settings_for, so a test can tell which ones the session used.
json bundle_route(const std::string& authority_url, std::vector<json> before = {}) {
    before.push_back({{"status", 200},
                      {"body", json{{"token", "bundle-token"},
                                    {"authority_url", authority_url},
                                    {"display_id", "bundle-display"},
                                    {"connector_id", "bundle-connector"},
                                    {"expires_in", 86400}}
                                   .dump()}});
    return json{{"POST /device/gateway/authority-token", before}};
}

// The roll begins at anchor_ref - preroll_ms on the test clock. With kStartRef + 2500 and 1000
// that is 1'001'500, or 1.5 s into the run. An anchor at kStartRef without pre-roll rolls on
// arrival.
std::string start_text(std::uint64_t seq, double anchor_ref, std::uint64_t preroll_ms,
                       std::string kind = "mtc", std::optional<std::int64_t> ends_at = std::nullopt) {
    json start = {
        {"type", "output_timeline_start"},
        {"schema", 1},
        {"display_id", "disp"},
        {"output_seq", seq},
        {"output",
         {{"output_id", "show"}, {"kind", kind}, {"frame_rate", "30"}, {"output_class", "general"}}},
        {"anchor",
         {{"timeline_id", "tl"},
          {"timeline_kind", "item_relative"},
          {"brenovalt_reference_time_ms", static_cast<std::int64_t>(anchor_ref)},
          {"timeline_position_ms", 0},
          {"timeline_rate", 1.0},
          {"state", "playing"}}},
        {"preroll_ms", preroll_ms}};
    // Without an end the key is left out altogether and the timeline runs on until it is stopped.
    if (ends_at) start["segment"] = {{"ends_at_timeline_ms", *ends_at}};
    return start.dump();
}

// A scripted action of the test authority. The session's first frame is its session start, so an
// action after 1 frame cannot run before the session has introduced itself; a higher count can
// wait for an answer to an earlier command.
json send_after(int frames, double delay_s, const std::string& text) {
    return {{"after_frames", frames}, {"delay_s", delay_s}, {"send", text}};
}

// The frame events of one connection whose message has this type.
std::vector<json> frames_of_type(const AuthorityPeer& peer, int conn, const std::string& type) {
    // Keeps the order of arrival and the peer's time stamp, so callers can compare both contents
    // and timing. A frame that is not JSON would throw here and fail the test.
    std::vector<json> out;
    for (const auto& event : peer.events("frame")) {
        if (event["conn"] != conn) continue;
        auto message = json::parse(event["text"].get<std::string>());
        if (message["type"] == type) out.push_back({{"t", event["t"]}, {"message", message}});
    }
    return out;
}

double event_time(const AuthorityPeer& peer, const std::string& kind, int conn) {
    for (const auto& event : peer.events(kind))
        if (event["conn"] == conn) return event["t"].get<double>();
    // A fatal assertion cannot be used in a function that returns a value. The failure is
    // recorded, and the 0.0 only lets the test run on to its end.
    ADD_FAILURE() << "no " << kind << " event of connection " << conn;
    return 0.0;
}

using test_support::eventually;

// The session's waits so far.
Waits waits_of(const SessionConfig& settings) {
    // The settings share the time object with the session even after they were copied into the
    // run, so this shows its live record. It needs a VirtualSessionTime in them; the cast gives
    // null for any other kind.
    return std::dynamic_pointer_cast<VirtualSessionTime>(settings.time)->waits();
}

TEST(OutputSession, SessionStartHeartbeatsOnTheSecondGridAndStopWithACloseFrame) {
    AuthorityPeer peer(json::object());
    auto settings = settings_for(peer.url());
    // Taken before the run starts; the copy shows the state of the running session.
    auto monitor = settings.monitor;
    OutputSessionRun run(settings);
    // The session start and three heartbeats, which takes about 3 s of real time.
    ASSERT_TRUE(peer.wait_for("frame", 4, 8s));
    EXPECT_TRUE(monitor.connected());

    const auto messages = peer.messages(0);
    const json& start = messages[0];
    EXPECT_EQ(start["type"], "source_session_start");
    EXPECT_EQ(start["source_observation_seq"], 1);
    EXPECT_EQ(start["schema"], 1);
    EXPECT_EQ(start["display_id"], "disp");
    EXPECT_EQ(start["connector_id"], "conn-1");
    EXPECT_EQ(start["connector_generation"], 5);
    EXPECT_EQ(start["source"], (json{{"kind", "timecode_receiver"}, {"system", "ra-zizerov"}}));
    EXPECT_EQ(start["capabilities"], (json{"timecode_output", "arm_warn_only"}));
    EXPECT_EQ(start["legs"], (json::parse(R"([{"frame_rate":"30","kind":"mtc","target":"Port A"}])")));
    EXPECT_EQ(start["source_clock"]["lock_state"], "locked");
    const auto session_id = start["connector_session_id"].get<std::string>();
    EXPECT_TRUE(test_support::is_ulid(session_id)) << session_id;
    EXPECT_EQ(peer.events("handshake")[0]["authorization"], "Bearer tok");

    // Heartbeats are measured from the opening of the connection and not from each other, so a
    // late one must not push back those after it. The third is due between 2.98 and 3.35 s, or 3.5
    // s under a sanitizer; the 20 ms allow for the peer noting the opening a little late.
    const double opened = event_time(peer, "open", 0);
    const auto frames = peer.events("frame");
    for (std::size_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const json& heartbeat = messages[k];
        EXPECT_EQ(heartbeat["type"], "source_heartbeat");
        EXPECT_EQ(heartbeat["source_observation_seq"], k + 1);
        EXPECT_EQ(heartbeat["connector_session_id"], session_id);
        // The exact set of keys: legs, capabilities and connector id are sent once with the
        // session start and must not return in a heartbeat.
        std::set<std::string> keys;
        for (const auto& [key, value] : heartbeat.items())
            keys.insert(key);
        EXPECT_EQ(keys, (std::set<std::string>{"connector_generation", "connector_session_id", "display_id",
                                               "schema", "source_clock", "source_observation_seq", "type"}));
        const double at = frames[k]["t"].get<double>() - opened;
        EXPECT_GE(at, static_cast<double>(k) - 0.02);
        EXPECT_LE(at, static_cast<double>(k) + kSlack);
    }
    EXPECT_TRUE(frames_of_type(peer, 0, "source_output_status").empty());  // idle: no status

    const auto took = run.stop();
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 1500ms);
    ASSERT_TRUE(peer.wait_for("closed", 1, 3s));
    // 1000 is the normal closure of the WebSocket protocol. It shows that the stop sent a close
    // frame and did not just drop the socket.
    EXPECT_EQ(peer.events("closed")[0]["code"], 1000);
    EXPECT_FALSE(monitor.connected());
}

TEST(OutputSession, StartArmsAtOnceRollsAtThePrerollStartAndStopAnswersStopped) {
    // Armed when it arrives, rolling from kStartRef + 1500, stopped at 3.5 s.
    const std::string start = start_text(1, kStartRef + 2500, 1000);
    const std::string stop =
        R"({"type":"output_timeline_stop","schema":1,"display_id":"disp","output_id":"show",)"
        R"("output_seq":2})";
    // Both commands wait for the session start, the stop for another 3.5 s, by which time the roll
    // that begins at 1.5 s is well under way. The heartbeat of 60 s keeps other frames out of the
    // test.
    AuthorityPeer peer(
        json{{"connections", {{{"actions", {send_after(1, 0.0, start), send_after(1, 3.5, stop)}}}}}});
    LogCapture log;
    OutputSessionRun run(settings_for(peer.url(), 60s));
    // Waits for the last status expected instead of a number of frames, so the count checked below
    // is a real result.
    ASSERT_TRUE(peer.wait_until(
        [](const std::vector<json>& events) {
            for (const auto& e : events)
                if (e["event"] == "frame" &&
                    e["text"].get<std::string>().find("operator_stop") != std::string::npos)
                    return true;
            return false;
        },
        8s));
    const auto statuses = frames_of_type(peer, 0, "source_output_status");
    // Exactly three: the ticks that pass between the start of the roll and the stop find the state
    // unchanged and send nothing.
    ASSERT_EQ(statuses.size(), 3u);
    const double opened = event_time(peer, "open", 0);
    EXPECT_EQ(statuses[0]["message"]["state"], "armed");
    EXPECT_EQ(statuses[0]["message"]["output_seq"], 1);
    EXPECT_LT(statuses[0]["t"].get<double>() - opened, 0.3);
    EXPECT_EQ(statuses[1]["message"]["state"], "rolling");
    // Turns a reference time into the time scale of the peer's stamps, so the two can be compared
    // directly.
    const double roll_at = run.clock().monotonic_s_at(kStartRef + 1500);
    EXPECT_GE(statuses[1]["t"].get<double>(), roll_at);
    // The start of the roll is noticed by the session's tick, not by a message, so it may be
    // reported up to a second late, with 0.1 s to spare.
    EXPECT_LE(statuses[1]["t"].get<double>(), roll_at + 1.1);  // at the next tick
    EXPECT_EQ(statuses[2]["message"]["state"], "stopped");
    EXPECT_EQ(statuses[2]["message"]["reason"], "operator_stop");
    EXPECT_EQ(statuses[2]["message"]["output_seq"], 2);
    EXPECT_TRUE(statuses[2]["message"].contains("last_emitted_timecode_label"));
    // One sequence over every kind of message, in order.
    const auto messages = peer.messages(0);
    // Numbers begin at 1 and rise by one for each message of whatever type. A gap or a repeat
    // would mean that a message was lost or numbered out of turn.
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(messages[i]["source_observation_seq"], i + 1);
    EXPECT_NE(log.all_text().find("output_timeline_start → Accepted"), std::string::npos);
    EXPECT_NE(log.all_text().find("output_timeline_stop → Accepted"), std::string::npos);
}

// A step of the rolling timeline is answered with the position it produced:
// the authority sees its command taken at once, not a status two seconds
// behind it until the next tick.
TEST(OutputSession, TheAnswerToAStepReportsTheNewPosition) {
    // Rolling from position 0 at once; 1.5 s later the same timeline 2 s ahead.
    auto step = json::parse(start_text(2, kStartRef, 0));
    step["anchor"]["timeline_position_ms"] = 2000;
    // The step waits for the second frame, which is the answer to the first start because no
    // heartbeat is due for 60 s, and then 1.5 s more. By then the old position is known to have
    // moved.
    AuthorityPeer peer(
        json{{"connections",
              {{{"actions",
                 {send_after(1, 0.0, start_text(1, kStartRef, 0)), send_after(2, 1.5, step.dump())}}}}}});
    OutputSessionRun run(settings_for(peer.url(), 60s));
    std::vector<json> answers;
    ASSERT_TRUE(eventually(
        [&] {
            // The condition is evaluated repeatedly, so it has to begin with an empty list each
            // time.
            answers.clear();
            for (const auto& status : frames_of_type(peer, 0, "source_output_status"))
                if (status["message"]["output_seq"] == 2) answers.push_back(status);
            return !answers.empty();
        },
        8s));
    // The first status with number 2 is the direct answer; later ones come from ticks and would
    // prove nothing about it.
    const json& answer = answers.front()["message"];
    EXPECT_EQ(answer["state"], "rolling");
    ASSERT_TRUE(answer.contains("last_emitted_timeline_position_ms"));
    // The commanded position when the answer arrived; it was made a little
    // earlier, when the step was applied.
    const double arrived_ref =
        kStartRef + (answers.front()["t"].get<double>() - run.clock().monotonic_s_at(kStartRef)) * 1000.0;
    // At rate 1 the position grows by 1 ms for each millisecond since the anchor: 1.5 s into the
    // run it is 2000 + 1500 = 3500.
    const double commanded = 2000.0 + (arrived_ref - kStartRef);
    const double reported = answer["last_emitted_timeline_position_ms"].get<double>();
    // The answer was made before it arrived, so it may lag by the allowed delay of 350 or 500 ms.
    // The position before the step would lag by 2000 ms and cannot pass.
    EXPECT_GT(reported, commanded - kSlack * 1000.0) << "answered on the position before the step";
    // At most the rest of a cut sequence and the next even frame ahead.
    EXPECT_LT(reported, commanded + 200.0);
}

TEST(OutputSession, TheSegmentEndReportsShowComplete) {
    // The roll begins 500 ms into the run and position 0 falls at 1500, so the end at position 400
    // is reached after 1.9 s. No stop is sent: the session has to report the end by itself.
    AuthorityPeer peer(
        json{{"connections",
              {{{"actions", {send_after(1, 0.0, start_text(1, kStartRef + 1500, 1000, "mtc", 400))}}}}}});
    OutputSessionRun run(settings_for(peer.url(), 60s));
    ASSERT_TRUE(peer.wait_until(
        [](const std::vector<json>& events) {
            for (const auto& e : events)
                if (e["event"] == "frame" &&
                    e["text"].get<std::string>().find("show_complete") != std::string::npos)
                    return true;
            return false;
        },
        8s));
    const auto statuses = frames_of_type(peer, 0, "source_output_status");
    // Only the first and last status are checked; what is reported in between is left open.
    EXPECT_EQ(statuses.front()["message"]["state"], "armed");
    EXPECT_EQ(statuses.back()["message"]["state"], "stopped");
    EXPECT_EQ(statuses.back()["message"]["reason"], "show_complete");
}

TEST(OutputSession, RefusedStaleAndResyncAnswers) {
    const std::string resync = R"({"type":"source_resync_request"})";
    // Each of the five messages has its own delay, so they arrive in a known order. The first asks
    // for LTC, for which settings_for has no leg. The second is accepted, the third repeats its
    // number, the fourth lacks its fields and the fifth asks for the status. The anchors lie 30 s
    // ahead, so nothing starts to roll meanwhile.
    AuthorityPeer peer(json{
        {"connections",
         {{{"actions",
            {send_after(1, 0.0, start_text(1, kStartRef + 30000, 1000, "ltc")),
             send_after(1, 0.3, start_text(2, kStartRef + 30000, 1000)),
             send_after(1, 0.6, start_text(2, kStartRef + 30000, 1000)),
             send_after(1, 0.9, "{\"type\":\"output_timeline_start\"}"), send_after(1, 1.2, resync)}}}}}});
    LogCapture log;
    OutputSessionRun run(settings_for(peer.url(), 60s));
    ASSERT_TRUE(eventually(
        [&] { return log.all_text().find("unparseable control frame") != std::string::npos; }, 5s));
    ASSERT_TRUE(eventually([&] { return frames_of_type(peer, 0, "source_output_status").size() >= 3; }, 5s));
    const auto statuses = frames_of_type(peer, 0, "source_output_status");
    EXPECT_EQ(statuses[0]["message"]["state"], "refused");
    EXPECT_EQ(statuses[0]["message"]["reason"], "armed_requirements_unmet");
    EXPECT_EQ(statuses[1]["message"]["state"], "armed");
    EXPECT_EQ(statuses[1]["message"]["output_seq"], 2);
    EXPECT_EQ(statuses[2]["message"]["state"], "armed");  // the resync's answer; the stale start got none
    // The accepted start is sent at 0.3 s and the resync at 1.2 s, so their answers are about 0.9
    // s apart. An answer to the stale start at 0.6 s would come after only 0.3 s and fail here.
    EXPECT_GE(statuses[2]["t"].get<double>() - statuses[1]["t"].get<double>(), 0.7);
    EXPECT_NE(log.all_text().find("output_timeline_start refused: no configured leg for this kind"),
              std::string::npos);
    EXPECT_NE(log.all_text().find("output_timeline_start → IgnoredStale"), std::string::npos);
}

TEST(OutputSession, AuthorityDisconnectWaitsItsDelayInHoldoverAndTheNextConnectionStartsAfresh) {
    const std::string disconnect = R"({"type":"source_disconnect","reason":"maint","retry_after_ms":800})";
    AuthorityPeer peer(
        json{{"connections", json::array({{{"actions", {send_after(1, 0.0, disconnect)}}}, {}})}});
    LogCapture log;
    // Held waits let the test look at the session in the middle of its delay; it stays there until
    // the clock is advanced.
    auto time = std::make_shared<VirtualSessionTime>(VirtualSessionTime::Waits::Hold);
    OutputSessionRun run(settings_for(peer.url(), 1s, time));
    ASSERT_TRUE(peer.wait_for("closed", 1, 5s));
    ASSERT_TRUE(time->wait_for_waits(1));
    // The authority's delay stands alone: no backoff is added to it or waited after it.
    EXPECT_EQ(time->waits(), Waits{800ms});
    EXPECT_TRUE(run.engine()->lock()->holdover());
    // Still the first connection only, as the delay has not passed on the virtual clock.
    EXPECT_EQ(peer.events("handshake").size(), 1u);
    time->advance(800ms);
    ASSERT_TRUE(peer.wait_for("frame", 2, 5s));
    // The engine leaves holdover a moment after the new connection is up, not in the same step,
    // hence the polling.
    EXPECT_TRUE(eventually([&] { return !run.engine()->lock()->holdover(); }, 5s));
    EXPECT_EQ(time->waits(), Waits{800ms});
    EXPECT_NE(
        log.all_text().find(
            "warning bv_gateway_runtime::session: session ended: authority requested disconnect (maint), "
            "retry after 800 ms"),
        std::string::npos);
    const auto second = peer.messages(1);
    EXPECT_EQ(second[0]["type"], "source_session_start");
    // Numbering starts over with each connection. The new session id is what tells message 1 of
    // this connection from message 1 of the last.
    EXPECT_EQ(second[0]["source_observation_seq"], 1);
    EXPECT_NE(second[0]["connector_session_id"], peer.messages(0)[0]["connector_session_id"]);
}

TEST(OutputSession, ADroppedConnectionIsRetriedAfterTheBackoffWithTheErrorShown) {
    // The first connection is cut without a close frame once the session start has arrived; the
    // second has no script and stays up.
    AuthorityPeer peer(
        json{{"connections", json::array({{{"actions", {{{"after_frames", 1}, {"do", "drop"}}}}}, {}})}});
    auto settings = settings_for(peer.url());
    auto monitor = settings.monitor;
    OutputSessionRun run(settings);
    ASSERT_TRUE(peer.wait_for("open", 2, 5s));
    // Dropped as the session start arrived, and retried after the first backoff.
    EXPECT_EQ(waits_of(settings), Waits{1s});
    ASSERT_TRUE(eventually([&] { return monitor.connected(); }));
    // The error of the lost connection is cleared by the next success, so the monitor does not
    // show an old fault beside a live connection.
    EXPECT_EQ(monitor.last_error(), std::nullopt);
}

TEST(OutputSession, HugeDelaysAndHeartbeatsAreHeldAtForeverAndStillStop) {
    const std::string disconnect = R"({"type":"source_disconnect","retry_after_ms":18446744073709551615})";
    AuthorityPeer peer(json{{"connections", {{{"actions", {send_after(1, 0.0, disconnect)}}}}}});
    LogCapture log;
    // The largest 64-bit number of seconds does not fit in milliseconds. It has to be held at the
    // greatest duration; if it wrapped round, the heartbeat could come at once or without pause.
    auto settings = settings_for(peer.url(), session::heartbeat_from_seconds(~0ull));
    auto time = std::dynamic_pointer_cast<VirtualSessionTime>(settings.time);
    OutputSessionRun run(settings);
    ASSERT_TRUE(peer.wait_for("closed", 1, 5s));
    // Waiting for good, which only the stop ends.
    ASSERT_TRUE(time->wait_for_waits(1));
    // The delay is capped for the wait only; the log line below still shows the number the
    // authority sent.
    EXPECT_EQ(time->waits(), Waits{std::chrono::milliseconds::max()});
    EXPECT_NE(log.all_text().find("retry after 18446744073709551615 ms"), std::string::npos);
    EXPECT_EQ(peer.messages(0).size(), 1u);  // the session start; no heartbeat ever
    const auto took = run.stop();
    ASSERT_TRUE(took.has_value());
    // A wait without end must still be interrupted by the stop.
    EXPECT_LT(*took, 500ms);
}

// A message of exactly 1 MiB is read; one byte more ends the connection, and
// the socket is dropped without a close frame (the peer sees 1006).
TEST(OutputSession, AnOversizedMessageEndsTheConnection) {
    // The message at the cap goes out at once and the one over it half a second later, so the time
    // of the close tells which of the two ended the connection.
    AuthorityPeer peer(
        json{{"connections",
              json::array({{{"actions",
                             {{{"after_frames", 1}, {"send_size", 1 << 20}},
                              {{"after_frames", 1}, {"delay_s", 0.5}, {"send_size", (1 << 20) + 1}}}}},
                           json::object()})}});
    LogCapture log;
    OutputSessionRun run(settings_for(peer.url()));
    ASSERT_TRUE(peer.wait_for("open", 2, 10s));
    EXPECT_NE(
        log.all_text().find(
            "session ended: websocket read: The WebSocket message exceeded the locally configured limit"),
        std::string::npos)
        << log.all_text();
    const auto opened = peer.events("open").at(0)["t"].get<double>();
    const auto closed = peer.events("closed").at(0);
    EXPECT_EQ(closed["code"], 1006);
    EXPECT_GE(closed["t"].get<double>() - opened, 0.5) << "the message at the cap ended the connection";
}

TEST(OutputSession, BackoffDoublesToThirtySeconds) {
    // The single scripted answer is given to each attempt, so no connection succeeds and nothing
    // can reset the backoff.
    AuthorityPeer peer(json{{"connections", {{{"status", 500}}}}});
    auto settings = settings_for(peer.url());
    auto monitor = settings.monitor;
    OutputSessionRun run(settings);
    // Eight attempts have seven waits between them. They take no real time here, though they add
    // up to 91 s.
    ASSERT_TRUE(peer.wait_for("handshake", 8, 15s));
    const auto waits = waits_of(settings);
    ASSERT_GE(waits.size(), 7u);
    // After 16 s doubling would give 32; the cap makes it 30, and it stays there.
    EXPECT_EQ(Waits(waits.begin(), waits.begin() + 7), (Waits{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    ASSERT_TRUE(monitor.last_error().has_value());
    EXPECT_EQ(monitor.last_error()->rfind("connect failed: handshake answered with HTTP 500", 0), 0u);
    // A failed attempt to connect puts the engine into holdover, even when no connection was ever
    // up.
    EXPECT_TRUE(run.engine()->lock()->holdover());
}

// The session's clock stands still while a connection is up unless the test
// moves it: the fourth connection lasts a minute (or just under one) of it.
TEST(OutputSession, AConnectionOverAMinuteResetsTheBackoff) {
    // Three refusals bring the waits to 1, 2 and 4 s before the fourth connection succeeds. If
    // that one lasts 60001 ms the backoff begins again at 1 s. Exactly 60000 ms is not over a
    // minute, so it goes on with 8 s.
    for (const auto& [lasted, after] : {std::pair{60001ms, Waits{1s, 2s}}, std::pair{60000ms, Waits{8s, 16s}}}) {
        SCOPED_TRACE(lasted.count());
        // Dropped once the test has moved the clock on.
        test_support::TempDir dir;
        // The peer drops the connection only once this file exists. The test creates it after
        // advancing the clock; a drop before that would make the connection look shorter than
        // intended.
        const auto moved = (dir / "moved").string();
        AuthorityPeer peer(json{
            {"connections", json::array({{{"status", 500}},
                                         {{"status", 500}},
                                         {{"status", 500}},
                                         {{"actions", {{{"after_frames", 1}, {"when_file", moved}, {"do", "drop"}}}}},
                                         {{"status", 500}}})}});
        auto time = std::make_shared<VirtualSessionTime>();
        OutputSessionRun run(settings_for(peer.url(), 3600s, time));
        // The first frame at all comes from the fourth connection, as the three before it were
        // refused at the handshake. From here on the session counts the connection's age, so the
        // clock may be moved.
        ASSERT_TRUE(peer.wait_for("frame", 1, 10s));
        time->advance(lasted);
        { std::ofstream made(moved); }
        // The fourth wait follows the drop and the fifth follows the refused attempt after it,
        // which shows whether the backoff goes on from the new value.
        ASSERT_TRUE(time->wait_for_waits(5, 15s));
        const auto waits = time->waits();
        EXPECT_EQ(Waits(waits.begin(), waits.begin() + 3), (Waits{1s, 2s, 4s}));
        EXPECT_EQ(Waits(waits.begin() + 3, waits.begin() + 5), after);
    }
}

TEST(OutputSession, ConnectTimeoutIsRetried) {
    bv_gateway_runtime::support::ScopedTimeoutScale fast(0.05);  // the 10 s limit is 0.5 s here
    // The peer takes the connection but never answers the handshake, so only the session's own
    // limit can end the attempt.
    AuthorityPeer peer(json{{"connections", {{{"stall", true}}}}});
    LogCapture log;
    auto settings = settings_for(peer.url());
    auto monitor = settings.monitor;
    OutputSessionRun run(settings);
    ASSERT_TRUE(peer.wait_for("handshake", 2, 5s));
    const auto handshakes = peer.events("handshake");
    const double gap = handshakes[1]["t"].get<double>() - handshakes[0]["t"].get<double>();
    // The limit counts from before the TCP connection, so the second attempt
    // is due 0.5 s after the first began (the backoff takes no time here);
    // the first may have arrived up to kSlack after it began.
    EXPECT_GE(gap, 0.5 - kSlack);
    EXPECT_LT(gap, 0.5 + kSlack);
    // The backoff is recorded but takes no real time, which is why the gap above consists of the
    // connect limit alone.
    EXPECT_EQ(waits_of(settings).at(0), 1s);
    EXPECT_EQ(monitor.last_error(), "connect timeout");
    EXPECT_NE(log.all_text().find("session ended: connect timeout"), std::string::npos);
}

TEST(OutputSession, FirstUnauthorizedAnswerIsRetriedAtOnceWithANewBundleTheSecondAfterTheBackoff) {
    // The two refusals come in a row, since only the second may lead to a wait. The third
    // connection succeeds and ends the sequence.
    AuthorityPeer authority(
        json{{"connections", json::array({{{"status", 401}}, {{"status", 401}}, json::object()})}});
    HttpPeer edge(bundle_route(authority.url()));
    auto time = std::make_shared<VirtualSessionTime>(VirtualSessionTime::Waits::Hold);
    OutputSessionRun run(paired_settings(edge.origin(), time));
    // The first refusal is retried with a new bundle without a wait; the
    // second waits the backoff, which holds until the test moves the clock.
    ASSERT_TRUE(time->wait_for_waits(1));
    EXPECT_EQ(time->waits(), Waits{1s});
    ASSERT_TRUE(authority.wait_for("handshake", 2, 5s));
    ASSERT_TRUE(edge.wait_for_requests(2, 5s));
    // Two handshakes and two exchanges for a single wait: the first refusal went straight to a new
    // bundle. The held clock guarantees that no third attempt can slip in before these counts are
    // read.
    EXPECT_EQ(authority.events("handshake").size(), 2u);
    EXPECT_EQ(edge.requests().size(), 2u);
    time->advance(1s);
    ASSERT_TRUE(authority.wait_for("frame", 1, 10s));
    const auto handshakes = authority.events("handshake");
    ASSERT_EQ(handshakes.size(), 3u);
    EXPECT_EQ(handshakes[0]["authorization"], "Bearer bundle-token");
    EXPECT_EQ(time->waits(), Waits{1s});
    // The second refusal brings a new bundle as well, only after the wait: one exchange for each
    // of the three attempts.
    ASSERT_TRUE(edge.wait_for_requests(3, 5s));
    EXPECT_EQ(edge.requests().size(), 3u);
    // The ids of the bundle replace those in the settings, where the display is "disp".
    EXPECT_EQ(authority.messages(2)[0]["display_id"], "bundle-display");
    EXPECT_EQ(authority.messages(2)[0]["connector_id"], "bundle-connector");
}

TEST(OutputSession, OtherClientErrorsReExchangeAfterTheBackoff) {
    // A 403 also makes the session fetch a new bundle, but without the immediate first retry that
    // a 401 gets, so one wait comes before the second exchange.
    AuthorityPeer authority(json{{"connections", json::array({{{"status", 403}}, {}})}});
    HttpPeer edge(bundle_route(authority.url()));
    LogCapture log;
    auto settings = paired_settings(edge.origin());
    OutputSessionRun run(settings);
    ASSERT_TRUE(authority.wait_for("open", 1, 5s));
    EXPECT_EQ(waits_of(settings), Waits{1s});
    EXPECT_EQ(edge.requests().size(), 2u);
    EXPECT_NE(log.all_text().find("authority refused the exchanged bundle — re-exchanging"),
              std::string::npos);
}

TEST(OutputSession, WithAStaticTokenAnUnauthorizedAnswerWaitsTheBackoff) {
    AuthorityPeer authority(json{{"connections", json::array({{{"status", 401}}, {}})}});
    LogCapture log;
    auto settings = settings_for(authority.url());
    // A distinctive value, so that finding it anywhere in the log can only mean that the token was
    // written there.
    settings.token = "secret-static-token";
    OutputSessionRun run(settings);
    ASSERT_TRUE(authority.wait_for("open", 1, 5s));
    // A static token cannot be exchanged for a new one. An immediate retry would repeat the same
    // refusal, so the backoff applies from the first 401.
    EXPECT_EQ(waits_of(settings), Waits{1s});
    EXPECT_EQ(log.all_text().find("re-exchanging"), std::string::npos);
    EXPECT_NE(log.all_text().find("session ended: connect failed: handshake answered with HTTP 401"),
              std::string::npos);
    EXPECT_EQ(log.all_text().find("secret-static-token"), std::string::npos);
}

TEST(OutputSession, RevokedPairingParksUnlinkedThenReExchanges) {
    AuthorityPeer authority(json::object());
    // The first exchange is answered with 410, which the session takes as a revoked pairing; the
    // second gets the bundle, as if the pairing had been restored.
    HttpPeer edge(bundle_route(authority.url(), {json{{"status", 410}}}));
    LogCapture log;
    auto settings = paired_settings(edge.origin());
    auto monitor = settings.monitor;
    OutputSessionRun run(settings);
    ASSERT_TRUE(eventually([&] { return monitor.unlinked(); }));
    EXPECT_EQ(monitor.last_error(), "pairing revoked — link the bridge again");
    EXPECT_TRUE(run.engine()->lock()->holdover());
    ASSERT_TRUE(authority.wait_for("open", 1, 5s));
    EXPECT_EQ(edge.requests().size(), 2u);
    const auto waits = waits_of(settings);
    ASSERT_EQ(waits.size(), 1u);
    // The park is a minute, varied by up to a tenth either way: 60 s less or plus 6 s.
    EXPECT_GE(waits[0], 54s);
    EXPECT_LE(waits[0], 66s);
    EXPECT_TRUE(eventually([&] { return !monitor.unlinked() && monitor.connected(); }));
    const auto text = log.all_text();
    const auto at = text.find("token exchange: pairing revoked — parking unlinked for ");
    ASSERT_NE(at, std::string::npos);
    // stoi reads the digits and stops at the first other character, so the unit after the number
    // does no harm.
    const int seconds = std::stoi(
        text.substr(at + std::string("token exchange: pairing revoked — parking unlinked for ").size()));
    // The log shows whole seconds, cut and not rounded: a park of 57.8 s is logged as 57.
    EXPECT_EQ(seconds, std::chrono::duration_cast<std::chrono::seconds>(waits[0]).count());
}

TEST(OutputSession, RecheckEndsTheParkAtOnceAndStopEndsIt) {
    // The pairing stays revoked for the whole test, so each exchange leads to another park.
    HttpPeer edge(json{{"POST /device/gateway/authority-token", {{{"status", 410}}}}});
    LogCapture log;
    // The park holds until something ends it: the clock does not move.
    auto time = std::make_shared<VirtualSessionTime>(VirtualSessionTime::Waits::Hold);
    auto settings = paired_settings(edge.origin(), time);
    auto monitor = settings.monitor;
    OutputSessionRun run(settings);
    ASSERT_TRUE(eventually([&] { return monitor.unlinked(); }));
    ASSERT_TRUE(time->wait_for_waits(1));
    // Must come once the session is waiting, hence the check for a first wait above. As the clock
    // stands still, the second request to the edge can only be due to this call.
    ASSERT_TRUE(monitor.request_recheck());
    ASSERT_TRUE(edge.wait_for_requests(2, 5s));
    EXPECT_NE(log.all_text().find("pairing recheck requested — re-exchanging now"), std::string::npos);
    // The re-check reset the park: the second one is again about a minute.
    ASSERT_TRUE(time->wait_for_waits(2));
    for (const auto park : time->waits()) {
        EXPECT_GE(park, 54s);
        EXPECT_LE(park, 66s);
    }
    const auto took = run.stop();
    ASSERT_TRUE(took.has_value());
    // The second park would hold for good on this clock, so a quick return shows that the stop
    // ended it.
    EXPECT_LT(*took, 500ms);
}

TEST(OutputSession, AFailedExchangeIsRetriedWithoutHoldover) {
    HttpPeer edge(json{{"POST /device/gateway/authority-token", {{{"status", 500}}}}});
    LogCapture log;
    auto settings = paired_settings(edge.origin());
    auto monitor = settings.monitor;
    OutputSessionRun run(settings);
    ASSERT_TRUE(edge.wait_for_requests(3, 5s));
    const auto waits = waits_of(settings);
    ASSERT_GE(waits.size(), 2u);
    // A failed exchange uses the same doubling backoff as a failed connection.
    EXPECT_EQ(Waits(waits.begin(), waits.begin() + 2), (Waits{1s, 2s}));
    EXPECT_EQ(monitor.last_error(), "token exchange: exchange HTTP 500");
    EXPECT_NE(
        log.all_text().find("warning bv_gateway_runtime::session: token exchange failed: exchange HTTP 500"),
        std::string::npos);
    // Holdover stays off here, whereas a revoked pairing and a refused connection to the authority
    // both switch it on.
    EXPECT_FALSE(run.engine()->lock()->holdover());
}

TEST(OutputSession, AStopFlagSetBeforehandReturnsAtOnceWithoutTraffic) {
    AuthorityPeer peer(json::object());
    LogCapture log;
    bv_gateway_runtime::Executor executor(bv_gateway_runtime::Executor::Options{2, 1});
    auto stop = std::make_shared<std::atomic<bool>>(true);
    auto engine = std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>("engine lock");
    // Called directly and not through OutputSessionRun, so that the flag is already set when the
    // session first looks at it. block_on returns only when the session has ended; a missed flag
    // would show as a hang.
    executor.block_on(session::run_session(settings_for(peer.url()), engine,
                                           std::make_shared<test_support::TestClock>(), stop,
                                           std::make_shared<session::OutputFailures>()));
    // Leaves time for a connection begun by mistake to reach the peer before its events are
    // checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer.events().empty());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
