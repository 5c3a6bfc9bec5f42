/*
 * Keeps one process-wide factor: scaled_limit multiplies limits by it, and ScopedTimeoutScale
 * swaps in a new one and later restores the old.
 */
#include "support/timeout_scale.hpp"

#include <atomic>
#include <cstdint>

#include "common/saturating.hpp"

namespace bv_gateway_runtime::support {

namespace {

std::atomic<double> timeout_scale{1.0};

}  // namespace

std::chrono::milliseconds scaled_limit(std::chrono::milliseconds limit) {
    const double factor = timeout_scale.load(std::memory_order_relaxed);
    if (factor == 1.0) return limit;
    return std::chrono::milliseconds(
        common::saturating_cast<std::int64_t>(static_cast<double>(limit.count()) * factor));
}

// exchange returns the factor it replaces, so nested scopes must end in reverse order.
ScopedTimeoutScale::ScopedTimeoutScale(double factor) : previous_(timeout_scale.exchange(factor)) {}

ScopedTimeoutScale::~ScopedTimeoutScale() {
    timeout_scale.store(previous_);
}

}  // namespace bv_gateway_runtime::support
