/*
 * Keeps a bounded list of unheard spans and measures how much of an interval they cover. read
 * takes over what a Hearing has noted since the last read, using its running count, and add is the
 * one way into the list.
 */
#include "bv_gateway_runtime/consume/unheard_record.hpp"

#include <algorithm>

namespace bv_gateway_runtime::consume {

void UnheardRecord::read(const Hearing& hearing) {
    if (hearing.unheard_noted <= read_) return;
    const std::uint64_t fresh = hearing.unheard_noted - read_;
    read_ = hearing.unheard_noted;
    const std::size_t kept = hearing.unheard_count;
    // read_ has already moved on, so spans noted but no longer kept are not estimated by a later
    // read.
    if (kept == 0) return;
    if (fresh > kept) {
        // Missed ones lie between what was read before and the oldest kept.
        const Unheard& oldest = hearing.unheard[0];
        double spans_ms = 0.0;
        for (std::size_t i = 0; i < kept; ++i)
            spans_ms += hearing.unheard[i].to_ms - hearing.unheard[i].from_ms;
        // Missed spans are given the average length of the kept ones: with 5 fresh and 2 kept of
        // 10 and 30 ms, 3 * 40 / 2 = 60 ms.
        const double missed_ms = static_cast<double>(fresh - kept) * spans_ms / static_cast<double>(kept);
        double from = oldest.from_ms - missed_ms;
        // If the last span already reaches the oldest kept one, the estimate becomes empty and add
        // drops it.
        if (!spans_.empty()) from = std::max(from, spans_.back().to_ms);
        add({from, oldest.from_ms});
    }
    // With 2 fresh of 5 kept, this starts at index 3.
    for (std::size_t i = kept - static_cast<std::size_t>(std::min<std::uint64_t>(fresh, kept)); i < kept; ++i)
        add(hearing.unheard[i]);
}

void UnheardRecord::add(Unheard span) {
    // The negated test also drops spans with a NaN end.
    if (!(span.from_ms < span.to_ms)) return;
    if (spans_.size() >= kMostKept) spans_.erase(spans_.begin());
    spans_.push_back(span);
}

double UnheardRecord::within(double from_ms, double to_ms) const noexcept {
    // Spans may overlap (a missed stretch beside the one after it): count
    // each instant once, spans being in the order noted.
    double total = 0.0;
    // For spans 0–10 and 5–20 within 0–20, the second counts from 10, giving 20 and not 25.
    double counted_to = from_ms;
    for (const Unheard& span : spans_) {
        const double from = std::max(counted_to, span.from_ms);
        const double to = std::min(to_ms, span.to_ms);
        if (from < to) {
            total += to - from;
            counted_to = to;
        }
    }
    return total;
}

void UnheardRecord::forget_before(double ms) {
    std::erase_if(spans_, [ms](const Unheard& span) { return span.to_ms < ms; });
}

}  // namespace bv_gateway_runtime::consume
