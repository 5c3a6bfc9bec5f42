/*
 * Writes an output status as compact JSON text onto the end of a caller's string, and a source
 * clock also as a generic JSON value. ObjectWriter supplies braces, commas and keys, so the order
 * of the calls is the order of the members. A nested object is written by opening its key and then
 * running a second writer on the same string, which has to be closed before the outer one goes on.
 */
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_core/protocol/status.hpp"
#include "common/json/compact_writer.hpp"
#include "protocol/json_text.hpp"

namespace bv_gateway_core {
namespace {

// Writes members of one object in the order they are added.
class ObjectWriter {
public:
    // The brace is written at once and the string is held by reference, so it must outlive the
    // writer. No destructor closes the object: close() has to be called once, last.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void close() { out_ += '}'; }

    void text(std::string_view key, std::string_view value) {
        open(key);
        common::json::append_string(out_, value);
    }
    void integer(std::string_view key, std::uint64_t value) {
        open(key);
        fmt::format_to(std::back_inserter(out_), "{}", value);
    }
    void integer(std::string_view key, std::int64_t value) {
        open(key);
        fmt::format_to(std::back_inserter(out_), "{}", value);
    }
    void floating(std::string_view key, double value) {
        open(key);
        json_text::append_float(out_, value);
    }
    void boolean(std::string_view key, bool value) {
        open(key);
        out_ += value ? "true" : "false";
    }
    // The caller writes the value.
    void open(std::string_view key) {
        // The comma goes before a member, not after it, so no trailing comma is left: two members
        // give {"a":1,"b":2}. A nested writer has its own first_ and starts again without a comma.
        if (!first_) out_ += ',';
        first_ = false;
        common::json::append_string(out_, key);
        out_ += ':';
    }

private:
    std::string& out_;
    bool first_ = true;
};

void write_source_clock(std::string& out, const SourceClock& clock) {
    ObjectWriter object(out);
    object.floating("offset_uncertainty_ms", clock.offset_uncertainty_ms);
    object.floating("freq_uncertainty_ppm", clock.freq_uncertainty_ppm);
    object.integer("last_sync_age_ms", clock.last_sync_age_ms);
    object.text("lock_state", wire_label(clock.lock_state));
    object.close();
}

}  // namespace

// Appends to out without clearing it, so text already there stays in front.
void SourceOutputStatus::serialize(std::string& out) const {
    ObjectWriter object(out);
    object.text("type", type);
    // The explicit 64-bit type picks the unsigned overload; a narrower integer would convert
    // equally well to both and not compile.
    object.integer("schema", std::uint64_t{schema});
    object.text("display_id", display_id);
    object.text("connector_session_id", connector_session_id);
    object.integer("source_observation_seq", source_observation_seq);
    object.integer("connector_generation", connector_generation);
    object.text("output_id", output_id);
    object.integer("output_seq", output_seq);
    object.text("state", wire_label(state));
    // Unset optional values leave their key out; no null is written for them.
    if (reason) object.text("reason", *reason);
    if (last_emitted_timeline_position_ms) {
        object.integer("last_emitted_timeline_position_ms", *last_emitted_timeline_position_ms);
    }
    if (last_emitted_timecode_label) object.text("last_emitted_timecode_label", *last_emitted_timecode_label);
    object.boolean("holdover", holdover);
    // After open() the text ends in a colon, so the clock's object must follow directly.
    object.open("source_clock");
    write_source_clock(out, source_clock);
    // The key is either absent or true; false is never written.
    if (armed_despite_requirements) object.boolean("armed_despite_requirements", true);
    object.close();
}

nlohmann::json SourceClock::serialize() const {
    // JSON has no NaN or infinity, so such an uncertainty becomes null in the value itself.
    auto number = [](double value) -> nlohmann::json {
        if (!std::isfinite(value)) return nullptr;
        return value;
    };
    nlohmann::json object = nlohmann::json::object();
    // The default nlohmann object sorts its keys, so freq_uncertainty_ppm comes out first here,
    // unlike in the text writer above.
    object["offset_uncertainty_ms"] = number(offset_uncertainty_ms);
    object["freq_uncertainty_ppm"] = number(freq_uncertainty_ppm);
    object["last_sync_age_ms"] = last_sync_age_ms;
    // Qualified because the member serialize() would otherwise hide the free function of that
    // name.
    object["lock_state"] = bv_gateway_core::serialize(lock_state);
    return object;
}

}  // namespace bv_gateway_core
