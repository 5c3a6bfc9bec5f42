#pragma once

#include <algorithm>
#include <cstdint>

#include "common/saturating.hpp"

namespace bv_gateway_runtime::audio {

// How a level (nominally -1 to 1) becomes a sample of the stream's type and
// back. 16-bit samples span ±32767: full level is 32767, -1.0 is -32767.
template <class T>
struct SampleTraits;

template <>
struct SampleTraits<float> {
    static float from_level(float level) noexcept { return std::clamp(level, -1.0f, 1.0f); }
    static float to_level(float sample) noexcept { return std::clamp(sample, -1.0f, 1.0f); }
    // The sample of minus the level.
    static float invert(float sample) noexcept { return from_level(-to_level(sample)); }
};

template <>
struct SampleTraits<std::int16_t> {
    static std::int16_t from_level(float level) noexcept {
        // A NaN level becomes 0 rather than an undefined conversion.
        return common::saturating_cast<std::int16_t>(static_cast<double>(std::clamp(level, -1.0f, 1.0f)) *
                                                     32767.0);
    }
    static float to_level(std::int16_t sample) noexcept { return static_cast<float>(sample) / 32767.0f; }
    // Exactly negated (a round trip through the float level can lose one);
    // -32768 has no opposite and becomes 32767.
    static std::int16_t invert(std::int16_t sample) noexcept {
        return sample == -32768 ? std::int16_t{32767} : static_cast<std::int16_t>(-sample);
    }
};

}  // namespace bv_gateway_runtime::audio
