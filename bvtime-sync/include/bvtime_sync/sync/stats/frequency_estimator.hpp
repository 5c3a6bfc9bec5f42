#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace bvtime_sync {

// A stored frequency, both figures in ppb.
struct FrequencySeed {
    double freq_ppb = 0.0;
    double quality_ppb = 0.0;

    friend bool operator==(const FrequencySeed&, const FrequencySeed&) = default;
};

// The drift of the offset (ns per second = ppb): a least-squares line of
// offset against monotonic time over the last samples, refitted without the
// samples far off the first line. Samples with a round trip well above the
// recent minimum are ignored; a gap or a jump off the line starts afresh.
class FrequencyEstimator {
public:
    struct Sample {
        std::int64_t t;
        std::int64_t rtt;
        std::int64_t offset;

        friend bool operator==(const Sample&, const Sample&) = default;
    };

    // min_samples is raised to 3 and window to min_samples.
    FrequencyEstimator(std::size_t window, std::size_t min_samples, double min_span_s, double max_se_ppm);

    // t is the monotonic time of the sample, ns.
    void add(std::int64_t t, std::int64_t rtt, std::int64_t offset);
    // Forgets samples and fit; the seed and the parameters stay.
    void reset();
    // Moves every held offset by -step_ns, as after the wall clock stepped.
    void shift_offsets(std::int64_t step_ns);

    void set_seed(FrequencySeed seed) { seed_ = seed; }
    [[nodiscard]] const std::optional<FrequencySeed>& seed() const { return seed_; }

    // The last fit succeeded.
    [[nodiscard]] bool valid() const { return valid_; }
    [[nodiscard]] double slope_ppb() const { return slope_ppb_; }
    [[nodiscard]] double se_ppb() const { return se_ppb_; }
    [[nodiscard]] double sigma_ns() const { return sigma_ns_; }
    [[nodiscard]] std::size_t sample_count() const { return samples_.size(); }
    [[nodiscard]] const std::deque<Sample>& samples() const { return samples_; }
    // Newest t minus oldest t; 0 without samples.
    [[nodiscard]] std::int64_t span_ns() const;
    // The measured frequency may discipline the clock: a valid fit over at
    // least min_samples samples spanning at least min_span_s, with a
    // standard error of at most max_se_ppm.
    [[nodiscard]] bool usable() const;

    [[nodiscard]] std::size_t window() const { return window_; }
    [[nodiscard]] std::size_t min_samples() const { return min_samples_; }
    [[nodiscard]] std::int64_t min_span_ns() const { return min_span_ns_; }
    [[nodiscard]] double max_se_ppm() const { return max_se_ppm_; }

private:
    void restart_from(const Sample& sample);
    void fit();

    std::optional<std::int64_t> last_t_;
    std::optional<FrequencySeed> seed_;
    std::deque<Sample> samples_;
    std::deque<std::int64_t> rtts_;
    std::size_t window_;
    std::size_t min_samples_;
    std::int64_t min_span_ns_;
    double max_se_ppm_;
    double slope_ppb_ = 0.0;
    double se_ppb_ = 0.0;
    double sigma_ns_ = 0.0;
    bool valid_ = false;
};

}  // namespace bvtime_sync
