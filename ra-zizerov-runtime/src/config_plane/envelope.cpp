/*
 * Takes the TTL out of a JSON config envelope and writes a copy whose endpoint list starts with
 * the operator's own entry. Both look members up through last_member, which finds nothing in a
 * value that is not an object. Text that does not parse or lacks the expected shape is no error
 * here: it gives the default TTL, or the envelope back byte for byte.
 */
#include <algorithm>
#include <limits>

#include "bv_gateway_runtime/config_plane/config_plane.hpp"
#include "common/log.hpp"
#include "common/json/compact_writer.hpp"
#include "common/json/reader.hpp"

namespace bv_gateway_runtime::config_plane {
namespace {

using common::json::Value;

// The member as a generic document holds it: of duplicate keys, the last.
Value* last_member(Value& object, std::string_view key) {
    auto* members = object.if_object();
    if (members == nullptr) return nullptr;
    Value* found = nullptr;
    for (auto& member : *members) {
        if (member.key == key) found = &member.value;
    }
    return found;
}

Value optional_text(const std::optional<std::string>& text) {
    return text ? Value::string(*text) : Value::null();
}

}  // namespace

std::chrono::seconds ttl_from_envelope(std::string_view envelope) {
    auto parsed = common::json::parse(envelope);
    if (!parsed) return kDefaultTtl;
    const Value* ttl = last_member(*parsed, "ttl_s");
    if (ttl == nullptr || ttl->if_unsigned() == nullptr) return kDefaultTtl;
    // Only an unsigned ttl_s is clamped: 0 gives kMinTtl and a huge number kMaxTtl, while a
    // missing or otherwise typed one has already given kDefaultTtl.
    const std::uint64_t seconds =
        std::clamp<std::uint64_t>(*ttl->if_unsigned(), kMinTtl.count(), kMaxTtl.count());
    return std::chrono::seconds(seconds);
}

void log_fetch_failure(std::string_view url, const common::Error& error, std::uint64_t retry_s) {
    common::log::debug(kLogTarget, "config plane {} unreachable ({}); retrying in {}s (clock unaffected)", url,
               error.one_line(), retry_s);
}

std::string splice_operator_endpoints(std::string_view envelope,
                                      const std::optional<std::string>& operator_wt_url,
                                      const std::optional<std::string>& operator_ws_url) {
    if (!operator_wt_url && !operator_ws_url) return std::string(envelope);
    auto parsed = common::json::parse(envelope);
    if (!parsed) return std::string(envelope);
    Value* sync = last_member(*parsed, "sync");
    Value* endpoints = sync == nullptr ? nullptr : last_member(*sync, "endpoints");
    auto* list = endpoints == nullptr ? nullptr : endpoints->if_array();
    // The operator's entry only joins a list that already has entries; a missing or empty one is
    // left as it is.
    if (list == nullptr || list->empty()) return std::string(envelope);

    // Frees group 0 for the pinned entry while keeping the order of the others: groups 0 and 1
    // become 1 and 2. The largest value stays put, since adding one would wrap it to 0, beside the
    // operator's entry.
    for (Value& endpoint : *list) {
        Value* group = last_member(endpoint, "group");
        if (group == nullptr || group->if_unsigned() == nullptr) continue;
        const std::uint64_t value = *group->if_unsigned();
        *group = Value::u64(value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1);
    }

    common::json::Object pinned;
    pinned.push_back({"id", Value::string("operator")});
    // Both keys are written even when one URL is not set; that one is null.
    pinned.push_back({"wt", optional_text(operator_wt_url)});
    pinned.push_back({"ws", optional_text(operator_ws_url)});
    pinned.push_back({"weight", Value::u64(1000)});
    pinned.push_back({"group", Value::u64(0)});
    list->insert(list->begin(), Value::object(std::move(pinned)));
    return common::json::write_compact(*parsed);
}

}  // namespace bv_gateway_runtime::config_plane
