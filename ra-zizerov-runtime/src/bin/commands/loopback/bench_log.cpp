/*
 * Keeps the loopback's record of arrivals and input events, with a bounded tail of recent labels.
 */
#include "commands/loopback/bench_log.hpp"

namespace bv_gateway::commands::loopback_bench {

void BenchLog::push_tail(double t, std::string label) {
    // The first arrival has nothing to compare with. Arrivals at 1,000 and 1,061 ms file the pair
    // (1061, 61), while a gap of exactly 60 is not filed.
    if (last_arrival && t - *last_arrival > kGapMs) gaps.emplace_back(t, t - *last_arrival);
    last_arrival = t;
    tail.emplace_back(t, std::move(label));
    if (tail.size() > kTailLength) tail.pop_front();
}

void record(SharedBenchLog& log, const bv_gateway_core::InputEvent& event) {
    auto locked = log.lock();
    if (const auto* lock = event.get_if<bv_gateway_core::InputEvent::Locked>()) {
        auto& list = lock->correction ? locked->reanchors : locked->locks;
        list.emplace_back(lock->ref_ms, lock->position_ms);
    } else if (const auto* lost = event.get_if<bv_gateway_core::InputEvent::Lost>()) {
        locked->losses.push_back(lost->ref_ms);
    }
}

}  // namespace bv_gateway::commands::loopback_bench
