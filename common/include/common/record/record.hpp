#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/value.hpp"
#include "common/record/errors.hpp"
#include "common/record/options.hpp"
#include "common/record/scalars.hpp"

namespace common::record {

// How a field may be left out.
enum class Presence : std::uint8_t {
    Required,   // key must be present, null refused
    Optional,   // absent or null -> none; may be left off the end of the positional form
    Nullable,   // key must be present (also in the positional form); null -> none
    Defaulted,  // absent -> the default; null refused; may be left off the end of the positional form
};

// One field of a record R, made by required(), optional(), nullable() or
// defaulted() below.
template <class R>
class Field {
public:
    using ReadInto = std::function<json::Status(const json::Value&, R&, const Options&)>;
    using FillAbsent = std::function<void(R&)>;

    Field(std::string key, Presence presence, ReadInto read, FillAbsent fill_absent)
        : key_(std::move(key)),
          presence_(presence),
          read_(std::move(read)),
          fill_absent_(std::move(fill_absent)) {}

    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] Presence presence() const { return presence_; }
    [[nodiscard]] bool may_be_left_out() const {
        return presence_ == Presence::Optional || presence_ == Presence::Defaulted;
    }

    json::Status read(const json::Value& value, R& into, const Options& options) const {
        return read_(value, into, options);
    }
    void fill_absent(R& into) const {
        if (fill_absent_) fill_absent_(into);
    }

private:
    std::string key_;
    Presence presence_;
    ReadInto read_;
    FillAbsent fill_absent_;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads a value with `reader` into `member`; null is none when the member is
// a std::optional.
template <class Reader, class R, class M>
typename Field<R>::ReadInto assign_to(M R::*member, Reader reader) {
    return [member, reader = std::move(reader)](const json::Value& value, R& into,
                                                const Options& options) -> json::Status {
        if constexpr (IsOptional<M>::value) {
            if (value.is_null()) {
                into.*member = std::nullopt;
                return {};
            }
        }
        auto read = reader.read(value, options);
        if (!read) return std::move(read).error();
        into.*member = std::move(read).value();
        return {};
    };
}
}  // namespace detail

// A field that must be present and not null.
template <class R, class T, ReaderOf<T> Reader = DefaultReader<T>>
Field<R> required(std::string key, T R::*member, Reader reader = Reader{}) {
    return Field<R>(std::move(key), Presence::Required, detail::assign_to(member, std::move(reader)), {});
}

// A field that is none when its key is absent or its value null.
template <class R, class T, ReaderOf<T> Reader = DefaultReader<T>>
Field<R> optional(std::string key, std::optional<T> R::*member, Reader reader = Reader{}) {
    return Field<R>(std::move(key), Presence::Optional, detail::assign_to(member, std::move(reader)),
                    [member](R& into) { into.*member = std::nullopt; });
}

// A field whose key must be present but whose value may be null (none).
template <class R, class T, ReaderOf<T> Reader = DefaultReader<T>>
Field<R> nullable(std::string key, std::optional<T> R::*member, Reader reader = Reader{}) {
    return Field<R>(std::move(key), Presence::Nullable, detail::assign_to(member, std::move(reader)), {});
}

// A field that takes `fallback` when its key is absent; null is refused like
// any other value of the wrong kind.
template <class R, class T, ReaderOf<T> Reader = DefaultReader<T>>
Field<R> defaulted(std::string key, T R::*member, std::type_identity_t<T> fallback,
                   Reader reader = Reader{}) {
    return Field<R>(std::move(key), Presence::Defaulted, detail::assign_to(member, std::move(reader)),
                    [member, fallback = std::move(fallback)](R& into) { into.*member = fallback; });
}

// The fields an object's members have given so far, shared by the readers of
// values and of whole texts: finds a key's field, refuses a second value for
// it, and at the end fills in the fields left out or names the first one that
// may not be left out.
template <class R>
class MemberTally {
public:
    explicit MemberTally(std::span<const Field<R>> fields) : fields_(fields), seen_(fields.size(), false) {}

    struct Taken {
        const Field<R>* field;  // null: no field has the key, the member is skipped
        bool duplicate;         // the field already had a value
    };

    // The field a member named `key` gives, marked as given.
    Taken take(std::string_view key) {
        for (std::size_t f = 0; f < fields_.size(); ++f) {
            if (fields_[f].key() != key) continue;
            if (seen_[f]) return {&fields_[f], true};
            seen_[f] = true;
            return {&fields_[f], false};
        }
        return {nullptr, false};
    }

    // Fills in the fields no member gave; the first Required or Nullable one
    // among them (in declaration order), if any, is returned as missing.
    const Field<R>* complete(R& out) const {
        for (std::size_t f = 0; f < fields_.size(); ++f) {
            if (seen_[f]) continue;
            const Presence presence = fields_[f].presence();
            if (presence == Presence::Required || presence == Presence::Nullable) return &fields_[f];
            fields_[f].fill_absent(out);
        }
        return nullptr;
    }

private:
    std::span<const Field<R>> fields_;
    std::vector<bool> seen_;
};

// What a record is read from: the members of an object (one of them, the tag
// of a tagged union, may be skipped) or the elements of an array. `owner` is
// the value they belong to, if any: the node of a "missing field" or an
// "invalid length" error.
struct Body {
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    static Body of_members(const json::Object& members, const json::Value* owner = nullptr,
                           std::size_t skip = none) {
        Body body;
        body.members = &members;
        body.skip = skip;
        body.owner = owner;
        return body;
    }
    static Body of_elements(std::span<const json::Value> elements, const json::Value* owner = nullptr) {
        Body body;
        body.elements = elements;
        body.owner = owner;
        return body;
    }

    const json::Object* members = nullptr;  // null: the positional form
    std::size_t skip = none;
    std::span<const json::Value> elements;
    const json::Value* owner = nullptr;
};

// A record type R described field by field, in declaration order (which is
// also the order of the positional form). R must be default-constructible.
//
//     const record::Record<Anchor> anchor("Anchor", {
//         record::required("timeline_id", &Anchor::timeline_id),
//         record::required("state", &Anchor::state, anchor_states),
//         record::optional("reason", &Anchor::reason),
//     });
//     json::Result<Anchor> a = anchor.read(value);
//
// From members: unknown keys are skipped, a listed key given twice fails
// ("duplicate field"), the first value that does not fit fails at once, then
// the first absent Required or Nullable field in declaration order fails
// ("missing field"). From elements: they fill the fields in order; when they
// run out, the first Required or Nullable field left fails with "invalid
// length {position}, expected struct R with {n} elements"; elements beyond
// the last field fail as Options::extra_elements says. Copies share the
// description.
//
// A field keeps a copy of its reader (a nested Record, an Enumeration ...),
// so declare nested descriptions before the records that use them: in one
// source file in that order, or as function-local statics across files.
template <class R>
class Record {
public:
    using value_type = R;

    Record(std::string name, std::vector<Field<R>> fields)
        : data_(std::make_shared<const Data>(Data{std::move(name), std::move(fields)})) {}

    [[nodiscard]] const std::string& name() const { return data_->name; }
    [[nodiscard]] std::span<const Field<R>> fields() const { return data_->fields; }

    // An object or an array; anything else fails with "invalid type: {},
    // expected struct {name}".
    json::Result<R> read(const json::Value& value, const Options& options = {}) const {
        if (const json::Object* members = value.if_object()) {
            return read_body(Body::of_members(*members, &value), options);
        }
        if (const json::Array* elements = value.if_array()) {
            return read_body(Body::of_elements(*elements, &value), options);
        }
        return invalid_type(value, expected::structure(name()), options.found_style);
    }

    json::Result<R> read_body(const Body& body, const Options& options = {}) const {
        return body.members != nullptr ? read_members(body, options) : read_elements(body, options);
    }

private:
    struct Data {
        std::string name;
        std::vector<Field<R>> fields;
    };

    json::Result<R> read_members(const Body& body, const Options& options) const {
        R out{};
        MemberTally<R> tally(data_->fields);
        const json::Object& members = *body.members;
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (m == body.skip) continue;
            const json::Member& member = members[m];
            const auto taken = tally.take(member.key);
            if (taken.field == nullptr) continue;
            if (taken.duplicate) return duplicate_field(member.key, &member.value);
            if (auto read = taken.field->read(member.value, out, options); !read)
                return std::move(read).error();
        }
        if (const Field<R>* missing = tally.complete(out)) return missing_field(missing->key(), body.owner);
        return out;
    }

    json::Result<R> read_elements(const Body& body, const Options& options) const {
        const auto& fields = data_->fields;
        R out{};
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (f < body.elements.size()) {
                if (auto read = fields[f].read(body.elements[f], out, options); !read) {
                    return std::move(read).error();
                }
            } else if (fields[f].may_be_left_out()) {
                fields[f].fill_absent(out);
            } else {
                return invalid_length(f, expected::structure_with_elements(name(), fields.size()),
                                      body.owner);
            }
        }
        if (body.elements.size() > fields.size() && options.extra_elements != ExtraElements::Ignored) {
            if (options.extra_elements == ExtraElements::FewerInArray) {
                return invalid_length(body.elements.size(), expected::fewer_elements_in_array, body.owner);
            }
            return invalid_length(body.elements.size(), expected::elements_in_sequence(fields.size()),
                                  body.owner);
        }
        return out;
    }

    std::shared_ptr<const Data> data_;
};

}  // namespace common::record
