#pragma once

#include <cstdint>
#include <optional>

#include "brenovalt_ltc/sample_window.hpp"

namespace brenovalt_ltc {

// What one received sample ended.
enum class EdgeClass : std::uint8_t {
    Long,    // an interval of a whole bit cell: a 0 bit
    Short,   // an interval of half a bit cell: one half of a 1 bit
    NoEdge,  // nothing measured on this sample
    Glitch,  // an interval that fits no class
};

// Classifies received biphase-mark audio, one sample at a time, into bit
// intervals measured against a learned cell length. The threshold and
// hysteresis follow the extremes of the last 255 samples. Owned by one capture
// callback; never allocates or blocks.
class BitDecoder {
public:
    // The length limits scale with the stream's sample rate (they are set for
    // 48000 Hz); a rate that is not a positive finite number counts as 48000.
    explicit BitDecoder(double sample_rate = kReferenceSampleRate) noexcept;

    static constexpr double kReferenceSampleRate = 48000.0;

    // Samples are taken as the capture path delivers them, within -1.0 to 1.0:
    // a value outside that range is clamped to it (so an infinity counts as
    // full scale) and NaN counts as 0.0, so that no single bad sample can
    // poison the threshold for the 255 samples it stays in the window.
    EdgeClass process_sample(float sample) noexcept;

    // The reference interval in samples, once learned.
    [[nodiscard]] std::optional<std::uint64_t> learned_cell_length() const noexcept { return cell_length_; }

private:
    enum class Level : std::uint8_t { Unknown, Low, High };

    EdgeClass classify(std::uint64_t interval) noexcept;

    // A learned length below this is a half cell, else a whole one; an
    // interval near the learned length is of the same kind.
    double half_cell_length_limit_;
    // Intervals shorter than this are never learned.
    double min_learned_length_;
    SampleWindow window_;
    std::optional<std::uint64_t> cell_length_;
    std::uint64_t samples_since_edge_ = 0;
    std::uint64_t consecutive_glitches_ = 0;
    bool skip_next_edge_ = true;
    Level level_ = Level::Unknown;
};

}  // namespace brenovalt_ltc
