#pragma once

namespace bv_gateway_runtime::http {

// Scales every HTTP client's time limit while it lives, so that a test of a
// 10 s limit can run with 0.05 of it. For tests only.
class ScopedTimeoutScale {
public:
    explicit ScopedTimeoutScale(double factor);
    ~ScopedTimeoutScale();
    ScopedTimeoutScale(const ScopedTimeoutScale&) = delete;
    ScopedTimeoutScale& operator=(const ScopedTimeoutScale&) = delete;

private:
    double previous_;
};

}  // namespace bv_gateway_runtime::http
