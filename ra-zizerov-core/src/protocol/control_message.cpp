/*
 * Reads a control message from JSON, either as text or as an already parsed value. The text path
 * first gathers the tag and the remaining values into an envelope, then lets the table from
 * records::control_message pick the variant and read its body, and checks last that the text ends
 * there. The value path goes straight to the same table. The sequence of these steps decides which
 * error is returned when a message has several, so reordering them changes what the sender sees.
 */
#include "bv_gateway_core/protocol/control_message.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "protocol/records.hpp"

namespace bv_gateway_core {
namespace {

namespace json = common::json;
namespace record = common::record;

constexpr std::string_view kTag = "type";

// What the envelope holds once its text is read: the tag, and the other
// members (object form) or elements (positional form) in document order.
struct Envelope {
    std::string tag;
    bool positional = false;
    json::Object members;
    json::Array elements;

    // Only the container for the form that was read is filled, so the flag must be right before
    // this is called.
    [[nodiscard]] record::Body body() const {
        return positional ? record::Body::of_elements(elements) : record::Body::of_members(members);
    }
};

json::Result<std::string> read_tag(json::Reader& reader) {
    return reader.read_string(record::expected::variant_identifier);
}

// The tag may stand anywhere among the members, so values met before it are stored unread until
// the variant is known.
json::Status read_object_envelope(json::Reader& reader, Envelope& envelope) {
    if (auto begun = reader.begin_object(); !begun) return begun;
    bool tagged = false;
    for (;;) {
        auto key = reader.next_key();
        // Two layers: a failed result is a read error, while a successful but empty one is the end
        // of the object.
        if (!key) return std::move(key).error();
        if (!*key) break;
        if (**key == kTag) {
            // A repeated tag fails here, before anything later is read.
            if (tagged) return reader.close_with_error(fmt::format("duplicate field `{}`", kTag));
            auto tag = read_tag(reader);
            if (!tag) return std::move(tag).error();
            envelope.tag = std::move(tag).value();
            tagged = true;
        } else {
            auto value = reader.read_value();
            if (!value) return std::move(value).error();
            // No comparison is made with earlier keys here, so the duplicate check above covers
            // the tag alone.
            envelope.members.push_back({std::move(**key), std::move(value).value()});
        }
    }
    if (!tagged) return reader.close_with_error(fmt::format("missing field `{}`", kTag));
    return reader.end_object();
}

// The first element is the tag and the rest are fields by position: ["source_disconnect", 1, 2]
// gives that tag and the elements 1 and 2. An empty array is reported as a missing tag, just like
// an object without one.
json::Status read_array_envelope(json::Reader& reader, Envelope& envelope) {
    envelope.positional = true;
    if (auto begun = reader.begin_array(); !begun) return begun;
    auto first = reader.next_element();
    if (!first) return std::move(first).error();
    if (!*first) return reader.close_with_error(fmt::format("missing field `{}`", kTag));
    auto tag = read_tag(reader);
    if (!tag) return std::move(tag).error();
    envelope.tag = std::move(tag).value();
    for (;;) {
        auto more = reader.next_element();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto value = reader.read_value();
        if (!value) return std::move(value).error();
        envelope.elements.push_back(std::move(value).value());
    }
    return reader.end_array();
}

// Wraps a body that was read into a message and passes an error on unchanged.
json::Result<ControlMessage> to_message(json::Result<ControlMessage::Body> body) {
    if (!body) return std::move(body).error();
    return ControlMessage{std::move(body).value()};
}

}  // namespace

json::Result<ControlMessage> ControlMessage::deserialize(std::string_view text) {
    json::Reader reader(text);
    auto next = reader.peek();
    if (!next) return std::move(next).error();

    Envelope envelope;
    json::Status read;
    switch (*next) {
        case json::Next::Object:
            read = read_object_envelope(reader, envelope);
            break;
        case json::Next::Array:
            read = read_array_envelope(reader, envelope);
            break;
        default:
            // A bare string, number or other scalar cannot hold a tag, so it is refused before an
            // envelope is read.
            return reader.invalid_type(record::expected::tagged_enum("ControlMessage"));
    }
    if (!read) return std::move(read).error();

    // The body's errors come before anything that follows the message.
    auto message = to_message(records::control_message().read_tagged(envelope.tag, envelope.body()));
    if (!message) return message;
    if (auto finished = reader.finish(); !finished) return std::move(finished).error();
    return message;
}

// No envelope is needed, since the whole value is in memory and the table can look up the tag
// itself. There is no trailing text to check either.
json::Result<ControlMessage> ControlMessage::deserialize(const json::Value& value) {
    return to_message(records::control_message().read(value));
}

namespace records {

const record::TaggedUnion<ControlMessage::Body>& control_message() {
    using Body = ControlMessage::Body;
    // Built on the first call and shared from then on. It takes its tag name from kTag, the
    // constant the text path compares with, so both paths look for the same key. A new message
    // type needs a row here as well as its own record table.
    static const record::TaggedUnion<Body> variants(
        "ControlMessage", std::string(kTag),
        {
            record::alternative<Body>("output_timeline_start", output_timeline_start()),
            record::alternative<Body>("output_timeline_stop", output_timeline_stop()),
            record::alternative<Body>("source_disconnect", source_disconnect()),
            record::alternative<Body>("source_resync_request", source_resync_request()),
            record::alternative<Body>("source_config", source_config()),
        },
        Body(ControlMessage::Unknown{}));
    return variants;
}

}  // namespace records
}  // namespace bv_gateway_core
