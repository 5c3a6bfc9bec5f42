#include "brenovalt_ltc/bit_decoder.hpp"

#include <cmath>
#include <limits>

namespace brenovalt_ltc {
namespace {

// The band limits are float so that the ratio, itself a float, meets them
// exactly: 7 samples against a cell of 20 is 0.35f, which must count as Short.
constexpr float kShortLow = 0.35f;
constexpr float kShortHigh = 0.75f;
constexpr float kCellTop = 1.4f;
constexpr float kLongTop = 3.0f;
constexpr float kRelearnTop = 3.5f;

constexpr float kSilenceRange = 0.02f;
constexpr float kHysteresisShare = 0.125f;

// Sample counts at 48000 Hz. A half cell lasts 10 to 12.5 samples there and a
// whole cell 20 to 25, so 15 tells them apart; at other rates both scale.
constexpr double kHalfCellLengthLimit = 15.0;
constexpr double kMinLearnedLength = 6.0;
constexpr std::uint64_t kGlitchesBeforeRelearn = 4;

float sanitised(float sample) {
    if (std::isnan(sample)) return 0.0f;
    if (sample > 1.0f) return 1.0f;
    if (sample < -1.0f) return -1.0f;
    return sample;
}

void saturating_increment(std::uint64_t& count) {
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

double rate_scale(double sample_rate) {
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0) return 1.0;
    return sample_rate / BitDecoder::kReferenceSampleRate;
}

}  // namespace

BitDecoder::BitDecoder(double sample_rate) noexcept
    : half_cell_length_limit_(kHalfCellLengthLimit * rate_scale(sample_rate)),
      min_learned_length_(kMinLearnedLength * rate_scale(sample_rate)) {}

EdgeClass BitDecoder::process_sample(float sample) noexcept {
    const float x = sanitised(sample);
    window_.push(x);
    const float max = window_.max();
    const float min = window_.min();
    const float threshold = (max + min) * 0.5f;
    const float range = max - min;

    saturating_increment(samples_since_edge_);
    const std::uint64_t interval = samples_since_edge_;

    if (range < kSilenceRange) {
        skip_next_edge_ = true;
        level_ = Level::Unknown;
        return EdgeClass::NoEdge;
    }

    const float h = range * kHysteresisShare;
    const bool above = x > threshold + h;
    const bool below = x < threshold - h;
    switch (level_) {
        case Level::Unknown:
            if (above) {
                level_ = Level::High;
            } else if (below) {
                level_ = Level::Low;
            }
            return EdgeClass::NoEdge;
        case Level::Low:
            if (!above) return EdgeClass::NoEdge;
            level_ = Level::High;
            break;
        case Level::High:
            if (!below) return EdgeClass::NoEdge;
            level_ = Level::Low;
            break;
    }

    samples_since_edge_ = 0;
    if (skip_next_edge_) {
        skip_next_edge_ = false;
        return EdgeClass::NoEdge;
    }
    if (!cell_length_) {
        if (static_cast<double>(interval) < min_learned_length_) return EdgeClass::NoEdge;
        cell_length_ = interval;
    }
    return classify(interval);
}

EdgeClass BitDecoder::classify(std::uint64_t interval) noexcept {
    const std::uint64_t cell = *cell_length_;
    const float ratio = static_cast<float>(interval) / static_cast<float>(cell);

    if (ratio >= kShortLow && ratio <= kShortHigh) {
        consecutive_glitches_ = 0;
        return EdgeClass::Short;
    }
    if (ratio > kShortHigh && ratio <= kCellTop) {
        // Closer to the learned length than to its half or its double: the
        // same kind of interval as the learned one. A half cell stretched by a
        // couple of samples (a trimmed frame end) is still a half cell, and a
        // shortened whole cell still a whole one.
        consecutive_glitches_ = 0;
        return static_cast<double>(cell) < half_cell_length_limit_ ? EdgeClass::Short : EdgeClass::Long;
    }
    if (ratio > kCellTop && ratio <= kLongTop) {
        consecutive_glitches_ = 0;
        return EdgeClass::Long;
    }

    saturating_increment(consecutive_glitches_);
    if (ratio <= kRelearnTop && static_cast<double>(interval) >= min_learned_length_ &&
        consecutive_glitches_ >= kGlitchesBeforeRelearn) {
        cell_length_ = interval;
        consecutive_glitches_ = 0;
    }
    return EdgeClass::Glitch;
}

}  // namespace brenovalt_ltc
