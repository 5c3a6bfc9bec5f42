/*
 * Estimates how fast the clock offset drifts by fitting a line through recent samples. add()
 * filters each sample, restarts the fit after a long gap or a large jump, and otherwise calls
 * fit(), which stores the slope and its error figures. Those figures feed back into add(), where
 * they predict the next offset. Callers should check usable() before relying on the slope.
 */
#include "bvtime_sync/sync/stats/frequency_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/saturating.hpp"

namespace bvtime_sync {
namespace {

// A gap longer than this between two samples starts the fit afresh.
constexpr std::int64_t restart_gap_ns = 30'000'000'000;
// Jumps off the line below this never restart, however tight the fit.
constexpr double outlier_floor_ns = 2'000'000.0;

// With x in seconds and y in nanoseconds, the slope is in ns per second, which is the same number
// as parts per billion.
struct Line {
    double slope = 0.0;
    double intercept = 0.0;
    double s2 = 0.0;  // residual variance
    double se = 0.0;
    double sigma = 0.0;
};

struct Point {
    double x;  // seconds since the oldest sample held
    double y;  // offset, ns
};

// Least squares over the points; none when all x are equal.
std::optional<Line> least_squares(const std::vector<Point>& points) {
    const auto n = static_cast<double>(points.size());
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (const Point& p : points) {
        sum_x += p.x;
        sum_y += p.y;
    }
    const double mean_x = sum_x / n;
    const double mean_y = sum_y / n;
    double sxx = 0.0;
    double sxy = 0.0;
    for (const Point& p : points) {
        const double dx = p.x - mean_x;
        sxx += dx * dx;
        sxy += dx * (p.y - mean_y);
    }
    // Written as a negation so that a NaN sum is turned away too.
    if (!(sxx > 0.0)) return std::nullopt;
    Line line;
    line.slope = sxy / sxx;
    line.intercept = mean_y - mean_x * line.slope;
    double sse = 0.0;
    for (const Point& p : points) {
        const double r = p.y - (line.intercept + line.slope * p.x);
        sse += r * r;
    }
    // Two degrees of freedom go to slope and intercept, so at least three points are needed; fit()
    // and its caller see to that.
    line.s2 = sse / (n - 2.0);
    line.se = std::sqrt(line.s2 / sxx);
    line.sigma = std::sqrt(line.s2);
    return line;
}

}  // namespace

// Raises min_samples to at least 3 and the window to at least min_samples, as a smaller window
// could never satisfy usable(). A window of 2 with min_samples 5 becomes 5.
FrequencyEstimator::FrequencyEstimator(std::size_t window, std::size_t min_samples, double min_span_s,
                                       double max_se_ppm)
    : window_(std::max(window, std::max<std::size_t>(min_samples, 3))),
      min_samples_(std::max<std::size_t>(min_samples, 3)),
      min_span_ns_(common::saturating_cast<std::int64_t>(min_span_s * 1e9)),
      max_se_ppm_(max_se_ppm) {}

// The new sample becomes the only one held, round-trip history included, so nothing from before
// the break affects the next fit.
void FrequencyEstimator::restart_from(const Sample& sample) {
    samples_.assign(1, sample);
    rtts_.assign(1, sample.rtt);
    last_t_ = sample.t;
    slope_ppb_ = 0.0;
    se_ppb_ = 0.0;
    sigma_ns_ = 0.0;
    valid_ = false;
}

void FrequencyEstimator::add(std::int64_t t, std::int64_t rtt, std::int64_t offset) {
    const Sample sample{t, rtt, offset};
    if (last_t_) {
        // Samples that are not newer than the last one are ignored, which keeps time strictly
        // rising in samples_.
        if (t <= *last_t_) return;
        if (common::saturating_sub(t, *last_t_) > restart_gap_ns) {
            restart_from(sample);
            return;
        }
    }
    // Time and round trip are recorded before the filters below, so a rejected sample still counts
    // for the gap check and for the minimum. If the path becomes slower for good, the old minimum
    // leaves the window and samples are accepted again.
    last_t_ = t;
    rtts_.push_back(rtt);
    while (rtts_.size() > window_)
        rtts_.pop_front();
    const std::int64_t min_rtt = *std::min_element(rtts_.begin(), rtts_.end());

    if (!samples_.empty()) {
        // Queueing delay: the sample's round trip stays in the minimum's window.
        if (static_cast<double>(rtt) > 1.5 * static_cast<double>(min_rtt)) return;
        const Sample& newest = samples_.back();
        // A slope of 500 ppb over 2 s moves the newest offset by 1000 ns.
        const double predicted = slope_ppb_ * static_cast<double>(common::saturating_sub(t, newest.t)) / 1e9 +
                                 static_cast<double>(newest.offset);
        // With sigma at 600000 ns the limit is 3 ms; with sigma at 1000 ns the 2 ms floor applies.
        if (std::abs(static_cast<double>(offset) - predicted) > std::max(5.0 * sigma_ns_, outlier_floor_ns)) {
            restart_from(sample);
            return;
        }
    }

    samples_.push_back(sample);
    while (samples_.size() > window_)
        samples_.pop_front();
    if (samples_.size() < 3) {
        valid_ = false;
        return;
    }
    fit();
}

void FrequencyEstimator::fit() {
    const std::int64_t t0 = samples_.front().t;
    std::vector<Point> points;
    points.reserve(samples_.size());
    for (const Sample& s : samples_) {
        points.push_back(
            {static_cast<double>(common::saturating_sub(s.t, t0)) / 1e9, static_cast<double>(s.offset)});
    }
    std::optional<Line> line = least_squares(points);
    if (!line) {
        valid_ = false;  // the previous fit's figures stay
        return;
    }
    // A zero variance means every point lies on the line, so there is nothing to trim.
    if (line->s2 > 0.0) {
        std::vector<Point> kept;
        kept.reserve(points.size());
        for (const Point& p : points) {
            if (std::abs(p.y - (line->intercept + line->slope * p.x)) <= 4.0 * line->sigma) kept.push_back(p);
        }
        // One refit without the points beyond 4 sigma, provided three remain. The trimmed points
        // stay in samples_ and are judged afresh at the next fit.
        if (kept.size() < points.size() && kept.size() >= 3) {
            if (std::optional<Line> refit = least_squares(kept)) line = refit;
        }
    }
    slope_ppb_ = line->slope;
    se_ppb_ = line->se;
    sigma_ns_ = line->sigma;
    valid_ = true;
}

void FrequencyEstimator::reset() {
    samples_.clear();
    rtts_.clear();
    last_t_.reset();
    slope_ppb_ = 0.0;
    se_ppb_ = 0.0;
    sigma_ns_ = 0.0;
    valid_ = false;
}

// Moving every offset by the same amount leaves the slope and its errors unchanged, so no refit is
// needed. Without this, the next sample after a clock step could look like a jump and restart the
// fit.
void FrequencyEstimator::shift_offsets(std::int64_t step_ns) {
    for (Sample& s : samples_)
        s.offset = common::saturating_sub(s.offset, step_ns);
}

std::int64_t FrequencyEstimator::span_ns() const {
    if (samples_.empty()) return 0;
    return common::saturating_sub(samples_.back().t, samples_.front().t);
}

// A valid fit is not enough: it also needs enough samples, a long enough span and a small error.
// The error is held in ppb and the limit in ppm, so 250 ppb is compared as 0.25.
bool FrequencyEstimator::usable() const {
    return valid_ && samples_.size() >= min_samples_ && span_ns() >= min_span_ns_ &&
           se_ppb_ / 1000.0 <= max_se_ppm_;
}

}  // namespace bvtime_sync
