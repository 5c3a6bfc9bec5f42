// Replays the vectors that estimator_model.py (an independent model built on
// scipy's linregress) generated: random sequences with outliers, gaps and
// round-trip spikes. Every figure must match within 1e-9 relative.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bvtime_sync/sync/stats.hpp"

namespace bvtime_sync {
namespace {

bool near(double expected, double actual) {
    if (expected == actual) return true;
    // The 1.0 in the maximum turns the tolerance absolute for small figures: 0.0 against 5e-10
    // matches. Larger figures scale it, so around 2,000,000,000 ns a difference of 2 is still
    // accepted.
    return std::abs(expected - actual) <= 1e-9 * std::max({std::abs(expected), std::abs(actual), 1.0});
}

// Reads one vector line token by token. Each reader consumes the next token, so the calls have to
// follow the column order of the operation: inputs first, then the arrow, then the expected
// figures.
class Replay {
public:
    explicit Replay(std::istringstream& line, int number) : line_(line), number_(number) {}

    std::int64_t i64() {
        // next() has already recorded a failure when the line ran out; std::stoll then throws on
        // the empty token instead of yielding a made-up number.
        std::string token = next();
        return std::stoll(token);
    }
    std::uint64_t u64() { return std::stoull(next()); }
    double f64() { return std::stod(next()); }
    bool flag() { return next() == "1"; }
    std::optional<std::int64_t> optional_i64() {
        std::string token = next();
        if (token == "none") return std::nullopt;
        return std::stoll(token);
    }
    // Consuming the separator as a check catches a branch that read too few inputs, before its
    // expected figures are compared.
    void arrow() { EXPECT_EQ(next(), "=>") << "line " << number_; }

private:
    std::string next() {
        std::string token;
        line_ >> token;
        if (token.empty()) ADD_FAILURE() << "line " << number_ << " ends early";
        return token;
    }

    // Refers to the caller's stream, from which the operation name is already taken, so that
    // stream must outlive the Replay.
    std::istringstream& line_;
    int number_;
};

TEST(EstimatorGoldenVectors, MatchTheIndependentModel) {
    std::ifstream in(RZ_TEST_DIR "/data/estimator_vectors.txt");
    ASSERT_TRUE(in) << "missing vector file";

    // These objects carry their state from line to line, so the vectors must be replayed in order.
    // An optional stays empty until its _new line supplies the constructor's parameters, and a
    // later _new line replaces the object. The ewma has no such line: one average runs through the
    // whole file.
    std::optional<ConvergenceDetector> detector;
    std::optional<OffsetEstimator> offset;
    std::optional<RttFloor> floor;
    RttEwma ewma;
    std::optional<FrequencyEstimator> freq;
    int checked = 0;

    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream line(text);
        std::string op;
        line >> op;
        Replay r(line, number);
        SCOPED_TRACE(testing::Message() << "line " << number << ": " << text);

        if (op == "conv_new") {
            // C++ leaves the order in which function arguments are evaluated unspecified, so at
            // most one read may stand in a call. The earlier columns go into locals first, here
            // and in the branches below.
            const std::uint64_t best_n = r.u64();
            const std::uint64_t consecutive = r.u64();
            detector.emplace(best_n, consecutive, r.f64());
        } else if (op == "conv_add") {
            const std::int64_t rtt = r.i64();
            const std::int64_t off = r.i64();
            const bool declared = detector->add_sample(rtt, off);
            r.arrow();
            EXPECT_EQ(declared, r.flag());
            EXPECT_PRED2(near, r.f64(), detector->last());
            EXPECT_EQ(detector->locked(), r.flag());
            EXPECT_EQ(detector->stable(), r.u64());
            EXPECT_EQ(detector->total(), r.u64());
        } else if (op == "off_new") {
            const std::uint64_t window_max = r.u64();
            const std::uint64_t best_n = r.u64();
            offset.emplace(window_max, best_n, r.f64());
        } else if (op == "off_add") {
            const std::int64_t rtt = r.i64();
            offset->add_sample(rtt, r.i64());
        } else if (op == "off_peek") {
            r.arrow();
            EXPECT_PRED2(near, r.f64(), offset->offset_ns());
        } else if (op == "off_commit") {
            const double committed = offset->commit_round();
            r.arrow();
            EXPECT_PRED2(near, r.f64(), committed);
        } else if (op == "floor_new") {
            floor.emplace(r.i64());
        } else if (op == "floor_add") {
            const std::int64_t t = r.i64();
            floor->add_sample(t, r.i64());
        } else if (op == "floor_at") {
            const std::int64_t now = r.i64();
            r.arrow();
            EXPECT_EQ(floor->floor(now), r.optional_i64());
        } else if (op == "ewma_observe") {
            ewma.observe(r.i64());
            r.arrow();
            EXPECT_PRED2(near, r.f64(), ewma.srtt_ns());
            EXPECT_PRED2(near, r.f64(), ewma.rttvar_ns());
        } else if (op == "ewma_timeout") {
            const std::uint64_t lo = r.u64();
            const std::uint64_t hi = r.u64();
            r.arrow();
            EXPECT_EQ(ewma.timeout_ms(lo, hi), r.u64());
        } else if (op == "freq_new") {
            const std::uint64_t window = r.u64();
            const std::uint64_t min_samples = r.u64();
            const double min_span_s = r.f64();
            freq.emplace(window, min_samples, min_span_s, r.f64());
        } else if (op == "freq_add") {
            const std::int64_t t = r.i64();
            const std::int64_t rtt = r.i64();
            const std::int64_t off = r.i64();
            freq->add(t, rtt, off);
            r.arrow();
            EXPECT_EQ(freq->valid(), r.flag());
            EXPECT_PRED2(near, r.f64(), freq->slope_ppb());
            EXPECT_PRED2(near, r.f64(), freq->se_ppb());
            EXPECT_PRED2(near, r.f64(), freq->sigma_ns());
            EXPECT_EQ(freq->sample_count(), r.u64());
            EXPECT_EQ(freq->usable(), r.flag());
        } else if (op == "freq_reset") {
            freq->reset();
        } else {
            // FAIL returns from the test at once, so an unknown operation is never counted as
            // checked.
            FAIL() << "unknown operation " << op;
        }
        ++checked;
        if (HasFailure()) break;  // one divergence is enough to read
    }
    // Guards against an empty or cut-off vector file, with which the loop would end without any
    // comparison having failed.
    EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace bvtime_sync
