#pragma once

#include <functional>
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
#include "common/record/record.hpp"

namespace common::record {

// One variant of a tagged union U: its tag label and how its body is read.
template <class U>
class Alternative {
public:
    using ReadBody = std::function<json::Result<U>(const Body&, const Options&)>;

    Alternative(std::string label, ReadBody read) : label_(std::move(label)), read_(std::move(read)) {}

    [[nodiscard]] const std::string& label() const { return label_; }
    json::Result<U> read(const Body& body, const Options& options) const { return read_(body, options); }

private:
    std::string label_;
    ReadBody read_;
};

// The variant labelled `label` whose body is the record R (U must be
// constructible from R, e.g. a std::variant holding R).
template <class U, class R>
Alternative<U> alternative(std::string label, Record<R> record) {
    return Alternative<U>(
        std::move(label),
        [record = std::move(record)](const Body& body, const Options& options) -> json::Result<U> {
            auto read = record.read_body(body, options);
            if (!read) return std::move(read).error();
            return U(std::move(read).value());
        });
}

// A tagged union: an object whose member `tag_key` holds the variant's label
// (anywhere among the members) and whose other members are the variant's
// fields; or an array whose first element is the label and whose other
// elements are the variant's fields in order.
//
//     const record::TaggedUnion<Output> output("Output", "kind", {
//         record::alternative<Output>("mtc", mtc_output),
//         record::alternative<Output>("ltc", ltc_output)});
//
// Failures: not an object or array: "invalid type: {}, expected internally
// tagged enum {name}"; no tag (an empty array included): "missing field
// `{tag}`"; a second tag: "duplicate field `{tag}`"; a tag that is not a
// string: "invalid type: {}, expected variant identifier"; an unknown label
// (without a fallback): "unknown variant `{}`, expected {labels}"; then the
// body's own errors. With a fallback, an unknown label reads as the fallback
// value: an object's other members are ignored, an array may hold nothing but
// the tag ("invalid length {n}, expected 0 elements in sequence").
//
// A body is always read the way a message held member by member is
// (Options::buffered() except for found_style), whatever the options given.
template <class U>
class TaggedUnion {
public:
    using value_type = U;

    TaggedUnion(std::string name, std::string tag_key, std::vector<Alternative<U>> alternatives,
                std::optional<U> fallback = std::nullopt) {
        Data data{std::move(name), std::move(tag_key), std::move(alternatives), std::move(fallback), {}};
        for (const auto& alternative : data.alternatives)
            data.labels.push_back(alternative.label());
        data_ = std::make_shared<const Data>(std::move(data));
    }

    [[nodiscard]] const std::string& name() const { return data_->name; }
    [[nodiscard]] const std::string& tag_key() const { return data_->tag_key; }

    json::Result<U> read(const json::Value& value, const Options& options = {}) const {
        if (const json::Object* members = value.if_object()) {
            std::optional<std::size_t> tag_index;
            for (std::size_t m = 0; m < members->size(); ++m) {
                const json::Member& member = (*members)[m];
                if (member.key != data_->tag_key) continue;
                if (tag_index) return duplicate_field(data_->tag_key, &member.value);
                if (auto checked = check_tag(member.value, options); !checked)
                    return std::move(checked).error();
                tag_index = m;
            }
            if (!tag_index) return missing_field(data_->tag_key, &value);
            return read_tagged(*(*members)[*tag_index].value.if_string(),
                               Body::of_members(*members, &value, *tag_index), options);
        }
        if (const json::Array* elements = value.if_array()) {
            if (elements->empty()) return missing_field(data_->tag_key, &value);
            if (auto checked = check_tag(elements->front(), options); !checked)
                return std::move(checked).error();
            return read_tagged(*elements->front().if_string(),
                               Body::of_elements(std::span<const json::Value>(*elements).subspan(1), &value),
                               options);
        }
        return invalid_type(value, expected::tagged_enum(name()), options.found_style);
    }

    // Reads the body of the variant `label` from what is left once the tag
    // is taken (for readers that take the tag themselves).
    json::Result<U> read_tagged(std::string_view label, const Body& body, const Options& options = {}) const {
        Options body_options = Options::buffered();
        body_options.found_style = options.found_style;
        for (const auto& alternative : data_->alternatives) {
            if (alternative.label() == label) return alternative.read(body, body_options);
        }
        if (!data_->fallback) return unknown_variant(label, data_->labels, body.owner);
        if (body.members == nullptr && !body.elements.empty()) {
            return invalid_length(body.elements.size(), expected::elements_in_sequence(0), body.owner);
        }
        return *data_->fallback;
    }

private:
    struct Data {
        std::string name;
        std::string tag_key;
        std::vector<Alternative<U>> alternatives;
        std::optional<U> fallback;
        std::vector<std::string> labels;
    };

    json::Status check_tag(const json::Value& tag, const Options& options) const {
        const std::string* label = tag.if_string();
        if (label == nullptr) return invalid_type(tag, expected::variant_identifier, options.found_style);
        if (data_->fallback) return {};
        for (const auto& alternative : data_->alternatives) {
            if (alternative.label() == *label) return {};
        }
        return unknown_variant(*label, data_->labels, &tag);
    }

    std::shared_ptr<const Data> data_;
};

}  // namespace common::record
