// Feeds arbitrary bytes to the whole-text parser and to the pull reader and
// checks that they agree; values that parse are run through the record layer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/json/nlohmann.hpp"
#include "common/record.hpp"

namespace {

using namespace common;

// Unlike assert, this also works in builds that define NDEBUG; the abort is what the fuzzer
// reports.
void require(bool condition) {
    if (!condition) std::abort();
}

// Rebuilds a value through the pull reader's container calls.
json::Result<json::Value> walk(json::Reader& r) {
    // Errors are handed up unchanged at every level, since the caller compares them with the
    // whole-text parser's error.
    auto next = r.peek();
    if (!next) return std::move(next).error();
    if (*next == json::Next::Object) {
        if (auto s = r.begin_object(); !s) return std::move(s).error();
        json::Object members;
        for (;;) {
            // The result has three outcomes: an error, an empty optional at the end of the object,
            // or a key whose value must be read next.
            auto key = r.next_key();
            if (!key) return std::move(key).error();
            if (!*key) break;
            auto value = walk(r);
            if (!value) return value;
            members.push_back({std::move(**key), std::move(*value)});
        }
        if (auto s = r.end_object(); !s) return std::move(s).error();
        return json::Value::object(std::move(members));
    }
    if (*next == json::Next::Array) {
        if (auto s = r.begin_array(); !s) return std::move(s).error();
        json::Array elements;
        for (;;) {
            auto more = r.next_element();
            if (!more) return std::move(more).error();
            if (!*more) break;
            auto value = walk(r);
            if (!value) return value;
            elements.push_back(std::move(*value));
        }
        if (auto s = r.end_array(); !s) return std::move(s).error();
        return json::Value::array(std::move(elements));
    }
    // Only non-containers get here, so each nested object and array is walked through its own
    // begin and end calls.
    return r.read_value();
}

// A tag-first reading in the manner of the control-message reader.
void read_tagged(std::string_view text) {
    // The outcome is discarded: this run can only reveal crashes and sanitizer reports.
    json::Reader r(text);
    auto next = r.peek();
    if (!next) return;
    if (*next != json::Next::Object) {
        (void)r.invalid_type("internally tagged enum Message");
        return;
    }
    if (!r.begin_object()) return;
    bool tagged = false;
    for (;;) {
        // A failed key and the end of the object both leave the loop, so the calls below also run
        // on a reader that has already failed.
        auto key = r.next_key();
        if (!key || !*key) break;
        if (**key == "type") {
            // Tested before the second value is read: {"type":"a","type":"b"} stops at the second
            // key.
            if (tagged) {
                (void)r.close_with_error("duplicate field `type`");
                return;
            }
            if (!r.read_string(record::expected::variant_identifier)) return;
            tagged = true;
        }  // other values are skipped by the next next_key()
    }
    if (!tagged) {
        (void)r.close_with_error("missing field `type`");
        return;
    }
    if (r.end_object()) (void)r.finish();
}

enum class Colour : std::uint8_t { Red, Green, Blue };

struct Inner {
    std::optional<std::uint64_t> count;
    double rate = 0;
};

// Its fields cover the required, defaulted and optional forms, an enumeration, a nested record and
// a sequence of records; nullable is covered by Inner. The port starts at 0 here, but its record
// entry passes 9130.
struct Outer {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::uint32_t> schema;
    std::int64_t offset = 0;
    bool flag = false;
    Colour colour = Colour::Red;
    std::optional<Inner> inner;
    std::vector<Inner> list;
    std::uint64_t fallback = 7;
};

// Has no record of its own and enters only as the extra last argument of either, which strict
// leaves out.
struct Other {};
using Either = std::variant<Outer, Other>;

const record::Enumeration<Colour> colours({{"red", Colour::Red},
                                           {"green", Colour::Green},
                                           {"blue", Colour::Blue}});
// Definition order matters: these objects are initialised from top to bottom, and outer_record
// uses colours and inner_record, while either and strict use outer_record.
const record::Record<Inner> inner_record("Inner", {record::nullable("count", &Inner::count),
                                                   record::required("rate", &Inner::rate)});
const record::Record<Outer> outer_record(
    "Outer",
    {record::required("name", &Outer::name), record::defaulted("port", &Outer::port, 9130),
     record::optional("schema", &Outer::schema), record::required("offset", &Outer::offset),
     record::defaulted("flag", &Outer::flag, false), record::required("colour", &Outer::colour, colours),
     record::optional("inner", &Outer::inner, inner_record),
     record::defaulted("list", &Outer::list, {}, record::sequence(inner_record)),
     record::defaulted("fallback", &Outer::fallback, 7)});
const record::TaggedUnion<Either> either("Either", "kind",
                                         {record::alternative<Either>("outer", outer_record)},
                                         Either(Other{}));
const record::TaggedUnion<Either> strict("Either", "kind",
                                         {record::alternative<Either>("outer", outer_record)});

// The reads may succeed or fail freely, as a fuzzed value seldom fits a record; only the nlohmann
// round trip at the end is checked.
void read_records(const json::Value& value) {
    for (const auto& options : {record::Options::buffered(), record::Options::document()}) {
        (void)outer_record.read(value, options);
        (void)either.read(value, options);
        (void)strict.read(value, options);
        (void)colours.read(value, options);
        (void)record::sequence(inner_record).read(value, options);
        // Reads once more to keep the outcome, so that describe runs only on values strict has
        // rejected.
        auto failed = strict.read(value, options);
        if (!failed) (void)record::describe(value, record::FoundStyle::Serde);
    }
    // Compares only the kind, a looser demand than equal values.
    require(json::from_nlohmann(json::to_nlohmann(value)).kind() == value.kind());
}

}  // namespace

// Both readers must accept or reject the same texts, with equal values or equal errors. The
// tag-first reading then runs on every input, malformed or not, through a fresh reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto whole = json::parse(text);

    json::Reader r(text);
    auto walked = walk(r);
    if (walked) {
        // The walk stops after one value, so text left over shows up only in finish. For "1 2" the
        // walk yields 1, and the error from finish must replace it to match the whole-text
        // parser's failure.
        if (auto rest = r.finish(); !rest) walked = std::move(rest).error();
    }
    require(whole.ok() == walked.ok());
    if (whole) {
        require(*whole == *walked);
        // Checked on the parsed value alone; the walked one, whose containers are built by hand,
        // is held only to equality.
        require(whole->location().has_value());
        read_records(*whole);
    } else {
        require(whole.error() == walked.error());
        require(whole.error().position().has_value());
    }
    read_tagged(text);
    return 0;
}
