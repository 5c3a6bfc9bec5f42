/*
 * Turns environment variables into typed settings for the audio code. A getter reads its variable
 * afresh through read() and, if it is a number, hands the text to a parser that takes the whole
 * text or gives nullopt: "48000 " with a trailing space is refused. Bad text is treated like an
 * unset variable, so the caller gets nullopt or the default and no error.
 */
#include "bv_gateway_runtime/audio/ltc_env.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace bv_gateway_runtime::audio::ltc_env {
namespace {

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

template <class Int>
std::optional<Int> parse_digits(std::string_view digits, bool negative) {
    // Also keeps out a second sign: parse_i64 strips the "+" of "+-5", and the "-" left over fails
    // here.
    if (!all_digits(digits)) return std::nullopt;
    // Parsed as unsigned magnitude so that the most negative value fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        // For int64 this is 2^63, one more than the largest value. That magnitude returns min()
        // directly, because it does not fit Int as a positive number and so could not be negated
        // below.
        constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + 1u;
        if (magnitude > limit) return std::nullopt;
        if (magnitude == limit) return std::numeric_limits<Int>::min();
        return static_cast<Int>(-static_cast<Int>(magnitude));
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(magnitude);
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_digits<std::uint32_t>(text, false);
}

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    return parse_digits<std::int64_t>(text, negative);
}

std::optional<float> parse_f32(std::string_view text) noexcept {
    // from_chars takes no "+"; a sign after it would be a second sign.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0.0f;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range means a magnitude beyond float, which reads as infinity.
    if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
        // from_chars leaves value untouched when out of range, so the result is chosen from the
        // text: "1e50" gives infinity, "-1e-50" gives -0.
        const bool negative = text.front() == '-';
        const bool tiny = text.find_first_of("123456789") == std::string_view::npos ||
                          text.find("e-") != std::string_view::npos ||
                          text.find("E-") != std::string_view::npos;
        if (tiny) return negative ? -0.0f : 0.0f;
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The view points into getenv's own storage, so use it before anything changes the environment. A
// variable set to nothing gives an empty view, not nullopt.
std::optional<std::string_view> read(const char* name) noexcept {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

bool differential() noexcept {
    const auto value = read(kDifferential);
    return value && *value == "1";
}

std::optional<std::uint32_t> fixed_buffer() noexcept {
    const auto value = read(kBuffer);
    return value ? parse_u32(*value) : std::nullopt;
}

std::optional<std::uint32_t> input_rate() noexcept {
    const auto value = read(kInRate);
    return value ? parse_u32(*value) : std::nullopt;
}

std::int64_t max_trim() noexcept {
    const auto value = read(kMaxTrim);
    const auto parsed = value ? parse_i64(*value) : std::nullopt;
    // Zero and negatives fall back too: the synth uses the value as a symmetric bound, -max to
    // +max.
    return parsed && *parsed >= 1 ? *parsed : kDefaultMaxTrim;
}

float volume_db() noexcept {
    const auto value = read(kVolumeDb);
    const auto parsed = value ? parse_f32(*value) : std::nullopt;
    // from_chars accepts "nan" and "inf". NaN is refused here, but "-inf" passes and becomes
    // amplitude 0 in the synth.
    return parsed && !std::isnan(*parsed) ? *parsed : kDefaultVolumeDb;
}

float rise_us() noexcept {
    const auto value = read(kRiseUs);
    const auto parsed = value ? parse_f32(*value) : std::nullopt;
    // NaN can pass here; the synth's test rise > 0 is false for it, which turns shaping off just
    // as zero does.
    return parsed ? *parsed : kDefaultRiseUs;
}

}  // namespace bv_gateway_runtime::audio::ltc_env
