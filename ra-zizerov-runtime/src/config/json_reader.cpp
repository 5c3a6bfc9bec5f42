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

// Where `node` lies in `value`, as the field names of the file: "web.port",
// "outputs[1].kind"; empty for `value` itself, none when it is not there.
std::optional<std::string> field_path(const json::Value& value, const json::Value* node) {
    if (&value == node) return std::string();
    const auto under = [](std::string_view outer, std::string_view inner) {
        if (inner.empty()) return std::string(outer);
        return fmt::format("{}{}{}", outer, inner.front() == '[' ? "" : ".", inner);
    };
    if (const json::Object* members = value.if_object()) {
        for (const json::Member& member : *members) {
            if (auto inner = field_path(member.value, node)) return under(member.key, *inner);
        }
    } else if (const json::Array* elements = value.if_array()) {
        for (std::size_t i = 0; i < elements->size(); ++i) {
            if (auto inner = field_path((*elements)[i], node)) return under(fmt::format("[{}]", i), *inner);
        }
    }
    return std::nullopt;
}

// The reader's message, after the field it concerns when that is not the
// document as a whole.
std::string naming_the_field(const json::Value& document, const json::Error& error) {
    const auto path = field_path(document, error.node());
    if (!path || path->empty()) return error.message();
    return fmt::format("{}: {}", *path, error.message());
}

}  // namespace

common::Result<GatewayConfig> from_json(const json::Value& document) {
    const json::Value sorted = with_sorted_keys(document);
    auto config =
        records::gateway_config(records::Form::Json).read(sorted, common::record::Options::document());
    if (!config) return common::Error(naming_the_field(sorted, config.error()));
    FileIntegerCheck check;
    FieldWalk(check).walk(*config);
    if (check.fault()) return common::Error(*check.fault());
    return std::move(config).value();
}

}  // namespace bv_gateway_runtime::config
