#pragma once

#include <chrono>

namespace bv_gateway_runtime::support {

// A network time limit (an HTTP exchange's, the authority connection's) as
// scaled by ScopedTimeoutScale; unchanged outside tests.
[[nodiscard]] std::chrono::milliseconds scaled_limit(std::chrono::milliseconds limit);

// Scales every network time limit while it lives, so that a test of a 10 s
// limit can run with 0.05 of it. For tests only: the session's own waits
// take the session's time instead.
class ScopedTimeoutScale {
public:
    explicit ScopedTimeoutScale(double factor);
    ~ScopedTimeoutScale();
    ScopedTimeoutScale(const ScopedTimeoutScale&) = delete;
    ScopedTimeoutScale& operator=(const ScopedTimeoutScale&) = delete;

private:
    double previous_;
};

}  // namespace bv_gateway_runtime::support
