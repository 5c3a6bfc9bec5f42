#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The BV_LTC_ environment variables and their strict parsers.
namespace bv_gateway_runtime::audio::ltc_env {

inline constexpr const char* kDifferential = "BV_LTC_DIFFERENTIAL";
inline constexpr const char* kBuffer = "BV_LTC_BUFFER";
inline constexpr const char* kInRate = "BV_LTC_IN_RATE";
inline constexpr const char* kMaxTrim = "BV_LTC_MAX_TRIM";
inline constexpr const char* kVolumeDb = "BV_LTC_VOLUME_DB";
inline constexpr const char* kRiseUs = "BV_LTC_RISE_US";

inline constexpr std::int64_t kDefaultMaxTrim = 2;
inline constexpr float kDefaultVolumeDb = -3.0f;
inline constexpr float kDefaultRiseUs = 25.0f;

// Digits only, after an optional "+"; none when empty, a lone sign, any
// other character, or beyond the type.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept;
// Digits only, after an optional "+" or "-"; otherwise as parse_u32.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;
// A 32-bit float written in full (sign, digits, point, exponent, inf, nan).
[[nodiscard]] std::optional<float> parse_f32(std::string_view text) noexcept;

// The variable's value; none when unset. Reads the environment only: no
// allocation, safe on an audio thread.
[[nodiscard]] std::optional<std::string_view> read(const char* name) noexcept;

// Exactly "1".
[[nodiscard]] bool differential() noexcept;
[[nodiscard]] std::optional<std::uint32_t> fixed_buffer() noexcept;
[[nodiscard]] std::optional<std::uint32_t> input_rate() noexcept;
// 2 when unset, not accepted or below 1.
[[nodiscard]] std::int64_t max_trim() noexcept;
// -3.0 when unset or not accepted; NaN is not accepted.
[[nodiscard]] float volume_db() noexcept;
// 25.0 when unset or not accepted.
[[nodiscard]] float rise_us() noexcept;

}  // namespace bv_gateway_runtime::audio::ltc_env
