#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace bv_gateway_runtime::emitter {

// The log lines of one sink's send errors, so that an output that keeps
// failing cannot flood the log: the first error of a run of failures in
// full, then at most one summary per period with the count of failures since
// the last line, and one line when a send succeeds again.
class SendErrorLog {
public:
    static constexpr double kSummaryPeriodMs = 10000.0;

    // A failed send at reference time `now_ms`.
    void failed(const std::string& sink, const common::Error& error, double now_ms);
    // A successful send.
    void succeeded(const std::string& sink);

private:
    bool failing_ = false;
    std::uint64_t run_ = 0;         // failures since sends last succeeded
    std::uint64_t unreported_ = 0;  // failures since the last line
    double last_line_ms_ = 0.0;
};

}  // namespace bv_gateway_runtime::emitter
