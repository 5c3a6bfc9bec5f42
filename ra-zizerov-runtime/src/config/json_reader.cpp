#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/json_form.hpp"
#include "config/field_walk.hpp"
#include "config/file_integer.hpp"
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

// Finds the first integer that the JSON form reads but the file cannot hold,
// so that a save refuses it before anything is written.
class FileIntegerCheck {
public:
    void table(std::string_view name) { section_ = fmt::format("{}.", name); }
    void list_entry(std::string_view name) { section_ = fmt::format("{}[{}].", name, entries_++); }
    void text(std::string_view, std::string_view) {}
    void boolean(std::string_view, bool) {}
    void integer(std::string_view key, std::uint64_t value) {
        if (value <= kLargestFileInteger || fault_) return;
        fault_ = fmt::format(
            "{}{}: invalid value: integer `{}`, expected at most {}, the largest the configuration file "
            "holds",
            section_, key, value, kLargestFileInteger);
    }

    [[nodiscard]] const std::optional<std::string>& fault() const { return fault_; }

private:
    std::string section_;
    std::size_t entries_ = 0;
    std::optional<std::string> fault_;
};

}  // namespace

common::Result<GatewayConfig> from_json(const json::Value& document) {
    const json::Value sorted = with_sorted_keys(document);
    auto config =
        records::gateway_config(records::Form::Json).read(sorted, common::record::Options::document());
    if (!config) return common::Error(config.error().message());
    FileIntegerCheck check;
    FieldWalk(check).walk(*config);
    if (check.fault()) return common::Error(*check.fault());
    return std::move(config).value();
}

}  // namespace bv_gateway_runtime::config
