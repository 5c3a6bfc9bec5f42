/*
 * Parses the JSON configuration envelope and applies it to a SyncConfig. Constant tables pair each
 * key with a function that reads its value into one field; read_object walks the text against such
 * a table, and nested objects are reached through table entries that call it again. The first
 * error ends the parse and is handed up unchanged. A complete ConfigEnvelope is built before the
 * config is touched, so text that fails to parse leaves the config as it was.
 */
#include "bvtime_sync/envelope.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/log.hpp"
#include "common/record/errors.hpp"
#include "common/record/scalars.hpp"

namespace bvtime_sync {
namespace {

namespace json = common::json;
namespace record = common::record;
namespace expected = common::record::expected;

// The envelope is read straight from its text, member by member, so an error
// stands where reading stopped and comes before anything later in the text.

// A scalar of the kind `Scalar` reads; objects and arrays fail before they are entered.
template <class Scalar>
json::Result<typename Scalar::value_type> read_scalar(json::Reader& r, std::string_view wanted) {
    auto next = r.peek();
    if (!next) return std::move(next).error();
    if (*next == json::Next::Object || *next == json::Next::Array) return r.invalid_type(wanted);
    auto value = r.read_value();
    if (!value) return std::move(value).error();
    auto read = Scalar{}.read(*value);
    // The scalar reports only what is wrong with the value; going through the reader turns that
    // message into a JSON error.
    if (!read) return r.error(read.error().message());
    return std::move(read).value();
}

// Null is none; anything else is read as the Scalar.
template <class Scalar>
json::Result<std::optional<typename Scalar::value_type>> read_nullable(json::Reader& r,
                                                                       std::string_view wanted) {
    auto next = r.peek();
    if (!next) return std::move(next).error();
    if (*next == json::Next::Null) {
        // The null has only been peeked at, so it must still be consumed before the reader can
        // move on.
        if (auto null = r.read_value(); !null) return std::move(null).error();
        return std::optional<typename Scalar::value_type>{};
    }
    auto read = read_scalar<Scalar>(r, wanted);
    if (!read) return std::move(read).error();
    return std::optional<typename Scalar::value_type>(std::move(read).value());
}

// One table row: a key and the function that reads its value into R. The functions capture
// nothing, so they convert to plain pointers and the tables can be constant arrays.
template <class R>
struct Member {
    std::string_view key;
    json::Status (*read)(json::Reader&, R&);
};

// One object: each listed member at most once, others skipped.
template <class R, std::size_t N>
json::Result<R> read_object(json::Reader& r, std::string_view name, const std::array<Member<R>, N>& members) {
    auto next = r.peek();
    if (!next) return std::move(next).error();
    if (*next != json::Next::Object) return r.invalid_type(expected::structure(name));
    if (auto begun = r.begin_object(); !begun) return std::move(begun).error();
    // Keys missing from the text keep the defaults of R; no key is required here.
    R out{};
    std::array<bool, N> seen{};
    for (;;) {
        auto key = r.next_key();
        // Two layers are unpacked: a failed result is an error, while a good result holding no key
        // marks the end of the object.
        if (!key) return std::move(key).error();
        if (!*key) break;
        std::size_t m = 0;
        // `members` and `seen` share the index m; m == N means the key is not in the table.
        while (m < N && members[m].key != **key)
            ++m;
        if (m == N) continue;  // skipped by the next next_key()
        // Checked before the value is read, so a repeated key fails whatever its second value is.
        // Repeated unknown keys do not get this far and are tolerated.
        if (seen[m]) return r.close_with_error(fmt::format("duplicate field `{}`", members[m].key));
        seen[m] = true;
        if (auto read = members[m].read(r, out); !read) return std::move(read).error();
    }
    if (auto ended = r.end_object(); !ended) return std::move(ended).error();
    return out;
}

// Stores a read value into a member of R, or passes the error on.
template <class T, class U>
json::Status store(json::Result<T> read, U& into) {
    // On an error the target field is left untouched.
    if (!read) return std::move(read).error();
    into = std::move(read).value();
    return {};
}

using Text = record::Text;
using Boolean = record::Boolean;
using U32 = record::Integer<std::uint32_t>;
using U64 = record::Integer<std::uint64_t>;

// `wt` and `ws` may be null, whereas a null `id` or `weight` is an error. `group` is the lenient
// one: a value of the wrong kind does not fail the envelope.
const std::array<Member<EnvelopeEndpoint>, 5> kEndpointMembers{{
    {"id", [](json::Reader& r,
              EnvelopeEndpoint& e) { return store(read_scalar<Text>(r, expected::a_string), e.id); }},
    {"wt", [](json::Reader& r,
              EnvelopeEndpoint& e) { return store(read_nullable<Text>(r, expected::a_string), e.wt); }},
    {"ws", [](json::Reader& r,
              EnvelopeEndpoint& e) { return store(read_nullable<Text>(r, expected::a_string), e.ws); }},
    {"weight", [](json::Reader& r,
                  EnvelopeEndpoint& e) { return store(read_scalar<U32>(r, expected::u32), e.weight); }},
    {"group",
     [](json::Reader& r, EnvelopeEndpoint& e) -> json::Status {
         // The value is read whole whatever its kind, so `"group": "x"` gives no group, and only
         // JSON that cannot be read is an error.
         auto value = r.read_value();
         if (!value) return std::move(value).error();
         e.group = envelope::lenient_group(*value);
         return {};
     }},
}};

// Each setting is nullable, so null and an absent key come out the same: the config's own value
// stands.
const std::array<Member<Profile>, 4> kProfileMembers{{
    {"prefer_webtransport",
     [](json::Reader& r, Profile& p) {
         return store(read_nullable<Boolean>(r, expected::a_boolean), p.prefer_webtransport);
     }},
    {"calibration_round_gap_ms",
     [](json::Reader& r, Profile& p) {
         return store(read_nullable<U64>(r, expected::u64), p.calibration_round_gap_ms);
     }},
    {"calibration_backoff_max_ms",
     [](json::Reader& r, Profile& p) {
         return store(read_nullable<U64>(r, expected::u64), p.calibration_backoff_max_ms);
     }},
    {"monitoring_interval_ms",
     [](json::Reader& r, Profile& p) {
         return store(read_nullable<U64>(r, expected::u64), p.monitoring_interval_ms);
     }},
}};

// Null is refused here, unlike for `profile`. One bad endpoint fails the whole array, and with it
// the envelope; no partial list is returned.
json::Result<std::vector<EnvelopeEndpoint>> read_endpoints(json::Reader& r) {
    auto next = r.peek();
    if (!next) return std::move(next).error();
    if (*next != json::Next::Array) return r.invalid_type(expected::a_sequence);
    if (auto begun = r.begin_array(); !begun) return std::move(begun).error();
    std::vector<EnvelopeEndpoint> out;
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto endpoint = read_object(r, "EnvelopeEndpoint", kEndpointMembers);
        if (!endpoint) return std::move(endpoint).error();
        out.push_back(std::move(endpoint).value());
    }
    if (auto ended = r.end_array(); !ended) return std::move(ended).error();
    return out;
}

// Null is none; anything else must be the object.
template <class R, std::size_t N>
json::Result<std::optional<R>> read_nullable_object(json::Reader& r, std::string_view name,
                                                    const std::array<Member<R>, N>& members) {
    auto next = r.peek();
    if (!next) return std::move(next).error();
    if (*next == json::Next::Null) {
        if (auto null = r.read_value(); !null) return std::move(null).error();
        return std::optional<R>{};
    }
    auto read = read_object(r, name, members);
    if (!read) return std::move(read).error();
    return std::optional<R>(std::move(read).value());
}

// The tables run from the inside out, since each one can name only tables declared above it.
const std::array<Member<SyncSection>, 2> kSyncMembers{{
    {"endpoints", [](json::Reader& r, SyncSection& s) { return store(read_endpoints(r), s.endpoints); }},
    {"profile",
     [](json::Reader& r, SyncSection& s) {
         return store(read_nullable_object(r, "Profile", kProfileMembers), s.profile);
     }},
}};

// `v` must be a u32 but its value is not judged during parsing; apply_envelope_to_config compares
// it with the supported version.
const std::array<Member<ConfigEnvelope>, 3> kEnvelopeMembers{{
    {"v", [](json::Reader& r, ConfigEnvelope& e) { return store(read_scalar<U32>(r, expected::u32), e.v); }},
    {"ttl_s",
     [](json::Reader& r, ConfigEnvelope& e) { return store(read_nullable<U64>(r, expected::u64), e.ttl_s); }},
    {"sync",
     [](json::Reader& r, ConfigEnvelope& e) {
         return store(read_nullable_object(r, "SyncSection", kSyncMembers), e.sync);
     }},
}};

}  // namespace

Endpoint EnvelopeEndpoint::to_endpoint() const {
    return Endpoint{.id = id, .wt = wt, .ws = ws, .group = group, .weight = weight};
}

json::Result<ConfigEnvelope> ConfigEnvelope::parse(std::string_view text) {
    json::Reader r(text);
    auto envelope = read_object(r, "ConfigEnvelope", kEnvelopeMembers);
    if (!envelope) return envelope;
    // A well-read object is not enough: finish() checks the reader's end state, and its error
    // discards the envelope.
    if (auto finished = r.finish(); !finished) return std::move(finished).error();
    return envelope;
}

namespace envelope {

// A number beyond 32 bits becomes none instead of being truncated: 4294967296 would otherwise turn
// into group 0.
std::optional<std::uint32_t> lenient_group(const json::Value& value) {
    const std::uint64_t* n = value.if_unsigned();
    if (n == nullptr || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

bool apply_envelope_to_config(const ConfigEnvelope& envelope, SyncConfig& config) {
    // Checked before anything is written, so a return of false means the config is unchanged.
    if (envelope.v != kSupportedVersion) {
        common::log::warn(kLogTarget,
                          "ignoring client-config envelope: unsupported version {} (engine supports {})",
                          envelope.v, kSupportedVersion);
        return false;
    }
    if (envelope.sync) {
        const SyncSection& sync = *envelope.sync;
        // An empty or absent list keeps the endpoints already configured. A non-empty one replaces
        // them completely, with no merging.
        if (!sync.endpoints.empty()) {
            config.endpoints.clear();
            for (const auto& endpoint : sync.endpoints)
                config.endpoints.push_back(endpoint.to_endpoint());
            common::log::debug(kLogTarget,
                               "client-config envelope: {} endpoint(s) parsed (namespace filter + final tier "
                               "applied downstream)",
                               config.endpoints.size());
        }
        if (sync.profile) {
            const Profile& profile = *sync.profile;
            // Only settings present in the profile overwrite the config. They are copied raw, and
            // out-of-range values are dealt with by the clamp at the end.
            if (profile.prefer_webtransport) config.prefer_webtransport = *profile.prefer_webtransport;
            if (profile.calibration_round_gap_ms)
                config.calibration_round_gap_ms = *profile.calibration_round_gap_ms;
            if (profile.calibration_backoff_max_ms) {
                config.calibration_backoff_max_ms = *profile.calibration_backoff_max_ms;
            }
            if (profile.monitoring_interval_ms)
                config.monitoring_interval_ms = *profile.monitoring_interval_ms;
        }
    }
    // Runs even when the envelope has no `sync` section, so values that were in the config
    // beforehand are brought into range as well.
    config.clamp_after_envelope();
    return true;
}

// Three outcomes: an error if the text does not parse, false if the version is unsupported, true
// if the envelope was applied. The first two leave the config alone.
json::Result<bool> apply_envelope_json(std::string_view text, SyncConfig& config) {
    auto envelope = ConfigEnvelope::parse(text);
    if (!envelope) return std::move(envelope).error();
    return apply_envelope_to_config(*envelope, config);
}

}  // namespace envelope
}  // namespace bvtime_sync
