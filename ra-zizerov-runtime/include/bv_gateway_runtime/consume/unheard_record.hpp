#pragma once

#include <cstdint>
#include <vector>

#include "bv_gateway_runtime/hearing.hpp"

namespace bv_gateway_runtime::consume {

// The spans an input did not look at, as a judge of its source's silence
// has read them: every span the input noted is kept here until the judge no
// longer looks that far back, however many more the input notes meanwhile.
// An input that noted more between two reads than its record keeps lost
// the oldest of them; they count as not looked at, for no longer than the
// spans kept beside them last on average, so the loss cannot hold a silence
// off for longer than the input truly missed.
class UnheardRecord {
public:
    // Takes in the spans of `hearing` not read before.
    void read(const Hearing& hearing);

    // How much of [from_ms, to_ms] the input did not look at.
    [[nodiscard]] double within(double from_ms, double to_ms) const noexcept;

    // Spans ending before `ms` are no longer judged.
    void forget_before(double ms);

private:
    // Beyond this many, the oldest are forgotten.
    static constexpr std::size_t kMostKept = 4096;

    void add(Unheard span);

    std::vector<Unheard> spans_;
    std::uint64_t read_ = 0;
};

}  // namespace bv_gateway_runtime::consume
