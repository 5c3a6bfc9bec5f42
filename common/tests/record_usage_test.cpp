// How the JSON reader and the record layer fit together: a small message
// family declared in a few lines, read from text both whole and member by
// member.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "common/record.hpp"

namespace common {
namespace {

// The enumerator names are not what the text holds; the labels come from the table in states.
enum class State : std::uint8_t { Playing, Paused };

struct Loop {
    std::optional<std::uint64_t> count;
    std::int64_t period_ms = 0;
};

struct Stop {
    std::uint32_t schema = 0;
    std::string output_id;
    std::optional<std::string> reason;
    State state = State::Playing;
    std::optional<Loop> loop;
    std::uint64_t retry_after_ms = 0;
};

// Result for a tag that no alternative claims. It has no fields, so nothing of such a message is
// kept.
struct Unknown {};
using Message = std::variant<Stop, Unknown>;

// Labels match by exact case: "paused" is accepted and "Paused" is refused with both labels listed
// in the error. The order here is the order in that error.
const record::Enumeration<State> states({{"playing", State::Playing}, {"paused", State::Paused}});

// As with other records, the order matters for the array form: [null,40] gives an empty count and
// a period_ms of 40.
const record::Record<Loop> loop_record("Loop", {
                                                   record::nullable("count", &Loop::count),
                                                   record::required("period_ms", &Loop::period_ms),
                                               });

// Built from states and loop_record, so it must stay below them: objects at namespace scope in one
// file are initialised in the order they are defined. The same holds for messages, which uses this
// record.
const record::Record<Stop> stop_record("Stop",
                                       {
                                           record::required("schema", &Stop::schema),
                                           record::required("output_id", &Stop::output_id),
                                           record::optional("reason", &Stop::reason),
                                           record::required("state", &Stop::state, states),
                                           record::optional("loop", &Stop::loop, loop_record),
                                           record::defaulted("retry_after_ms", &Stop::retry_after_ms, 0),
                                       });

// The member "type" selects the alternative. "stop" is read with stop_record, and another tag
// yields the Message(Unknown{}) given last instead of an error.
const record::TaggedUnion<Message> messages("Message", "type",
                                            {record::alternative<Message>("stop", stop_record)},
                                            Message(Unknown{}));

TEST(RecordUsage, ReadsAWholeTextThroughTheRecordLayer) {
    // One text covers several accepted forms: state as an object with a single null member, loop
    // as an array, and a member "extra" that the record does not declare. reason and
    // retry_after_ms are left out to show their empty and default values.
    auto value = json::parse(R"({"type":"stop","schema":1,"output_id":"o","state":{"paused":null},
                                 "loop":[null,40],"extra":[{}]})");
    ASSERT_TRUE(value) << value.error().to_string();
    auto message = messages.read(*value);
    ASSERT_TRUE(message) << message.error().to_string();
    const Stop& stop = std::get<Stop>(*message);
    EXPECT_EQ(stop.schema, 1u);
    EXPECT_EQ(stop.output_id, "o");
    EXPECT_EQ(stop.reason, std::nullopt);
    EXPECT_EQ(stop.state, State::Paused);
    // Must be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(stop.loop.has_value());
    EXPECT_EQ(stop.loop->count, std::nullopt);
    EXPECT_EQ(stop.loop->period_ms, 40);
    EXPECT_EQ(stop.retry_after_ms, 0u);

    auto bad = json::parse(R"({"type":"stop","schema":1,"output_id":"o","state":"Paused"})");
    ASSERT_TRUE(bad);
    auto refused = messages.read(*bad);
    ASSERT_FALSE(refused);
    // Reading from a parsed tree gives a message without a position; the place has to be taken
    // from the error's node.
    EXPECT_EQ(refused.error().to_string(), "unknown variant `Paused`, expected `playing` or `paused`");
    // The error points at the offending node, which knows where it stood.
    ASSERT_NE(refused.error().node(), nullptr);
    // Column 51 is the opening quote of "Paused", the start of the value, whereas errors raised
    // while reading text mark where reading stopped.
    EXPECT_EQ(refused.error().node()->location(), (json::Position{1, 51}));
}

// The member-by-member form: the tag is checked while the text is read, the
// other members are held and read as the body afterwards.
json::Result<Message> read_message(std::string_view text) {
    // Errors come out in the order of the steps below: syntax and the tag as the text is read,
    // then the body, then whatever follows the object.
    json::Reader r(text);
    if (auto s = r.begin_object(); !s) return std::move(s).error();
    std::optional<std::string> tag;
    // Members wait here because the tag may come last, and until it is known there is no record to
    // read them with.
    json::Object held;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::move(key).error();
        // Two layers: a failed result is a syntax error, while a good result holding no key means
        // the object has no more members.
        if (!*key) break;
        if (**key == "type") {
            // Tested before the second value is read, so {"type":"stop","type":... fails at column
            // 21, the end of the repeated key.
            if (tag) return r.close_with_error("duplicate field `type`");
            auto label = r.read_string(record::expected::variant_identifier);
            if (!label) return std::move(label).error();
            tag = std::move(*label);
        } else {
            auto value = r.read_value();
            if (!value) return std::move(value).error();
            // Other names are not compared with earlier ones here; a repeated member is simply
            // held twice, in text order.
            held.push_back({std::move(**key), std::move(*value)});
        }
    }
    if (!tag) return r.close_with_error("missing field `type`");
    if (auto s = r.end_object(); !s) return std::move(s).error();
    // Runs before finish(), so a bad body is reported ahead of stray text after the closing brace.
    // The members have already left the text, so this error carries no line or column.
    auto message = messages.read_tagged(*tag, record::Body::of_members(held));
    if (!message) return message;
    if (auto s = r.finish(); !s) return std::move(s).error();
    return message;
}

TEST(RecordUsage, ReadsMemberByMemberWithThePullReader) {
    // The tag stands last, so the other three members go through held before the alternative is
    // known.
    auto stop = read_message(R"({"schema":1,"output_id":"o","state":"playing","type":"stop"})");
    ASSERT_TRUE(stop) << stop.error().to_string();
    EXPECT_EQ(std::get<Stop>(*stop).output_id, "o");

    // schema is a string here, which Stop would refuse; the unknown tag means it is never checked
    // against that record.
    EXPECT_TRUE(std::holds_alternative<Unknown>(*read_message(R"({"type":"other","schema":"x"})")));

    // The second tag fails where it stands, before the later syntax error.
    auto twice = read_message(R"({"type":"stop","type":"stop",)");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "duplicate field `type` at line 1 column 21");

    // Holds two errors, the -1 and the trailing x. The body's is the one expected, which pins the
    // order of read_tagged and finish in read_message.
    auto body = read_message(R"({"type":"stop","schema":-1} x)");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().to_string(), "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace common
