#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/value.hpp"
#include "common/record/errors.hpp"
#include "common/record/options.hpp"

namespace common::record {

// An enumeration read from a string equal to one of its labels (exact,
// case-sensitive), or from an object with exactly one member whose name is a
// label and whose value is null (or, when Options::unit_from_empty_object,
// an empty object).
//
//     const record::Enumeration<AnchorState> anchor_states({
//         {"playing", AnchorState::Playing}, {"paused", AnchorState::Paused}, {"idle", AnchorState::Idle}});
//
// Failures: "unknown variant `{}`, expected {labels}"; an object with no or
// several members: "invalid value: map, expected map with a single key"; a
// member value that is neither: "invalid type: {}, expected unit"; any other
// kind: "invalid type: {}, expected string or map". Copies share the labels.
template <class E>
class Enumeration {
public:
    using value_type = E;

    explicit Enumeration(std::vector<std::pair<std::string, E>> labels) {
        auto data = std::make_shared<Data>();
        for (auto& [label, value] : labels) {
            data->labels.push_back(std::move(label));
            data->values.push_back(value);
        }
        data_ = std::move(data);
    }

    [[nodiscard]] std::span<const std::string> labels() const { return data_->labels; }

    // The value named by `label`, if any.
    [[nodiscard]] std::optional<E> find(std::string_view label) const {
        for (std::size_t i = 0; i < data_->labels.size(); ++i) {
            if (data_->labels[i] == label) return data_->values[i];
        }
        return std::nullopt;
    }

    json::Result<E> read(const json::Value& value, const Options& options = {}) const {
        if (const std::string* label = value.if_string()) return lookup(*label, value);
        if (const json::Object* members = value.if_object()) {
            if (members->size() != 1) {
                return invalid_value(value, expected::map_with_a_single_key, options.found_style);
            }
            auto found = lookup(members->front().key, value);
            if (!found) return found;
            const json::Value& unit = members->front().value;
            if (unit.is_null()) return found;
            const json::Object* empty = unit.if_object();
            if (options.unit_from_empty_object && empty != nullptr && empty->empty()) return found;
            return invalid_type(unit, expected::unit, options.found_style);
        }
        return invalid_type(value, expected::string_or_map, options.found_style);
    }

private:
    struct Data {
        std::vector<std::string> labels;
        std::vector<E> values;
    };

    json::Result<E> lookup(std::string_view label, const json::Value& at) const {
        if (auto found = find(label)) return *found;
        return unknown_variant(label, labels(), &at);
    }

    std::shared_ptr<const Data> data_;
};

}  // namespace common::record
