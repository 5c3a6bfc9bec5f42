#include <algorithm>

#include "bv_gateway_runtime/config/json_form.hpp"
#include "config/records.hpp"

namespace bv_gateway_runtime::config {
namespace {

namespace json = common::json;

// The document as a map with sorted keys holds it: members in key order,
// one per key, the last given winning.
json::Value with_sorted_keys(const json::Value& value) {
    json::Value sorted;
    if (const json::Array* elements = value.if_array()) {
        json::Array copy;
        copy.reserve(elements->size());
        for (const json::Value& element : *elements)
            copy.push_back(with_sorted_keys(element));
        sorted = json::Value::array(std::move(copy));
    } else if (const json::Object* members = value.if_object()) {
        json::Object copy;
        copy.reserve(members->size());
        for (const json::Member& member : *members)
            copy.push_back({member.key, with_sorted_keys(member.value)});
        std::stable_sort(copy.begin(), copy.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        json::Object unique;
        for (auto& member : copy) {
            if (!unique.empty() && unique.back().key == member.key) {
                unique.back() = std::move(member);
            } else {
                unique.push_back(std::move(member));
            }
        }
        sorted = json::Value::object(std::move(unique));
    } else {
        sorted = value;
    }
    sorted.set_location(value.location());
    return sorted;
}

}  // namespace

common::Result<GatewayConfig> from_json(const json::Value& document) {
    const json::Value sorted = with_sorted_keys(document);
    auto config =
        records::gateway_config(records::Form::Json).read(sorted, common::record::Options::document());
    if (!config) return common::Error(config.error().message());
    return std::move(config).value();
}

}  // namespace bv_gateway_runtime::config
