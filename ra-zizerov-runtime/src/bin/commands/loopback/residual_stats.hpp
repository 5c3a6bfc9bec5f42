#pragma once

#include <cstddef>
#include <span>

namespace bv_gateway::commands::loopback_bench {

// Summary of the residuals (tracked − emitted, ms); all NaN without samples.
struct ResidualStats {
    std::size_t samples = 0;
    double mean = 0.0;
    double spread_rms = 0.0;  // population standard deviation
    double p99 = 0.0;         // of the magnitudes
    double worst = 0.0;       // largest magnitude, signed; the later of equals
};

ResidualStats residual_stats(std::span<const double> samples);

}  // namespace bv_gateway::commands::loopback_bench
