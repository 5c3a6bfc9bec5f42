#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bvtime_sync/config.hpp"
#include "bvtime_sync/endpoints.hpp"
#include "common/json/error.hpp"
#include "common/json/value.hpp"

namespace bvtime_sync {

// The client-configuration document as the time-sync library reads it. Every
// member may be left out; unlisted members are ignored.
struct EnvelopeEndpoint {
    std::string id{};
    std::optional<std::string> wt{};
    std::optional<std::string> ws{};
    std::uint32_t weight = 0;
    std::optional<std::uint32_t> group{};  // read leniently: anything but a u32 is none

    Endpoint to_endpoint() const;

    friend bool operator==(const EnvelopeEndpoint&, const EnvelopeEndpoint&) = default;
};

// Absent members leave the configuration's values as they are.
struct Profile {
    std::optional<bool> prefer_webtransport{};
    std::optional<std::uint64_t> calibration_round_gap_ms{};
    std::optional<std::uint64_t> calibration_backoff_max_ms{};
    std::optional<std::uint64_t> monitoring_interval_ms{};

    friend bool operator==(const Profile&, const Profile&) = default;
};

struct SyncSection {
    std::vector<EnvelopeEndpoint> endpoints{};
    std::optional<Profile> profile{};

    friend bool operator==(const SyncSection&, const SyncSection&) = default;
};

struct ConfigEnvelope {
    std::uint32_t v = 0;  // only version 1 is applied
    std::optional<std::uint64_t> ttl_s{};
    std::optional<SyncSection> sync{};

    // One whole JSON object and nothing after it but whitespace. A member
    // given twice, a value of another type or out of its range fails with
    // the JSON reader's message and where reading stopped.
    static common::json::Result<ConfigEnvelope> parse(std::string_view text);

    friend bool operator==(const ConfigEnvelope&, const ConfigEnvelope&) = default;
};

namespace envelope {

inline constexpr std::string_view kLogTarget = "bvtime_sync::envelope";
inline constexpr std::uint32_t kSupportedVersion = 1;

// A non-negative integer below 2^32 is a group; any other value is none.
std::optional<std::uint32_t> lenient_group(const common::json::Value& value);

// A version-1 envelope replaces the endpoint list (when it has endpoints) and
// the profile values it gives, then clamps the configuration; true. Any other
// version changes nothing and is logged; false.
bool apply_envelope_to_config(const ConfigEnvelope& envelope, SyncConfig& config);

// ConfigEnvelope::parse, then apply_envelope_to_config. A text that does not
// parse changes nothing and gives the reader's error; the caller logs it.
common::json::Result<bool> apply_envelope_json(std::string_view text, SyncConfig& config);

}  // namespace envelope
}  // namespace bvtime_sync
