#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/reader.hpp"
#include "common/record/errors.hpp"
#include "common/record/options.hpp"
#include "common/record/record.hpp"

namespace common::record {

// Reads a record straight from a whole JSON text, as the edge service's
// answers are read: member by member (or element by element), so that every
// error carries the place where reading stopped ("missing field
// `token` at line 1 column 42"). A value of the wrong kind is placed before
// it when it is an object or array, after it otherwise; a duplicate key where
// the key ends; a missing field or a short array after the closing bracket;
// an element beyond the last field at that element ("trailing characters").
// Anything but an object or array fails with "invalid type: {}, expected
// struct {name}", and anything after the value with "trailing characters".
template <class R>
json::Result<R> read_text(const Record<R>& record, std::string_view text, const Options& options = {}) {
    json::Reader reader(text);
    auto next = reader.peek();
    if (!next) return std::move(next).error();
    const auto fields = record.fields();
    R out{};

    // Reads the next value into `field`; errors take the reader's place.
    const auto read_field = [&](const Field<R>& field) -> json::Status {
        auto peeked = reader.peek();
        if (!peeked) return std::move(peeked).error();
        const json::Position before = reader.position();
        auto value = reader.read_value();
        if (!value) return std::move(value).error();
        if (auto read = field.read(*value, out, options); !read) {
            const bool container = *peeked == json::Next::Object || *peeked == json::Next::Array;
            return json::Error(read.error().message(), container ? before : reader.position());
        }
        return {};
    };

    if (*next == json::Next::Object) {
        if (auto s = reader.begin_object(); !s) return std::move(s).error();
        MemberTally<R> tally(fields);
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::move(key).error();
            if (!*key) break;
            const auto taken = tally.take(**key);
            if (taken.field == nullptr) continue;  // skipped by the next next_key()
            if (taken.duplicate) return reader.close_with_error(duplicate_field(**key, nullptr).message());
            if (auto s = read_field(*taken.field); !s) return std::move(s).error();
        }
        if (const Field<R>* missing = tally.complete(out)) {
            return reader.close_with_error(missing_field(missing->key(), nullptr).message());
        }
        if (auto s = reader.end_object(); !s) return std::move(s).error();
    } else if (*next == json::Next::Array) {
        if (auto s = reader.begin_array(); !s) return std::move(s).error();
        bool exhausted = false;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (!exhausted) {
                auto more = reader.next_element();
                if (!more) return std::move(more).error();
                exhausted = !*more;
            }
            if (!exhausted) {
                if (auto s = read_field(fields[f]); !s) return std::move(s).error();
            } else if (fields[f].may_be_left_out()) {
                fields[f].fill_absent(out);
            } else {
                return reader.close_with_error(
                    invalid_length(f, expected::structure_with_elements(record.name(), fields.size()),
                                   nullptr)
                        .message());
            }
        }
        if (!exhausted) {
            auto more = reader.next_element();
            if (!more) return std::move(more).error();
            if (*more) {
                json::Position at = reader.position();
                ++at.column;  // the first byte of the extra element
                return json::Error("trailing characters", at);
            }
        }
        if (auto s = reader.end_array(); !s) return std::move(s).error();
    } else {
        return reader.invalid_type(expected::structure(record.name()));
    }
    if (auto s = reader.finish(); !s) return std::move(s).error();
    return out;
}

}  // namespace common::record
