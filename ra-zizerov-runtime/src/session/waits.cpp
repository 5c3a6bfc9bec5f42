/*
 * Gives sessions waits that can end early: both sleeps hand SessionTime a predicate that reads the
 * stop flag, and park_sleep() also ends on a pairing recheck request and reports whether there was
 * one.
 */
#include "bv_gateway_runtime/session/waits.hpp"

#include "common/log.hpp"
#include "session/log_target.hpp"

namespace bv_gateway_runtime::session {

namespace asio = boost::asio;

namespace {

bool stop_set(const StopFlag& stop) {
    return stop->load(std::memory_order_relaxed);
}

}  // namespace

asio::awaitable<void> stop_aware_sleep(SessionTime& time, std::chrono::milliseconds wait, StopFlag stop) {
    co_await time.wait(wait, [&stop] { return stop_set(stop); });
}

asio::awaitable<bool> park_sleep(SessionTime& time, std::chrono::milliseconds wait, StopFlag stop,
                                 SessionMonitor monitor) {
    bool rechecked = false;
    co_await time.wait(wait, [&] {
        if (stop_set(stop)) return true;
        rechecked = monitor.take_recheck_request();
        return rechecked;
    });
    if (rechecked) {
        common::log::info(kLogTarget, "pairing recheck requested — re-exchanging now");
        co_return true;
    }
    // The wait ran out or the stop flag ended it; asking once more catches a request that arrived
    // after the last test.
    co_return monitor.take_recheck_request();
}

}  // namespace bv_gateway_runtime::session
