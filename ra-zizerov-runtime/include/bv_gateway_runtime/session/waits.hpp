#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/session/monitor.hpp"
#include "bv_gateway_runtime/session/session_time.hpp"

namespace bv_gateway_runtime::session {

using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// Sleeps for `wait` of `time` on the caller's executor; returns early,
// within kStopCheckStep, once the stop flag is set.
boost::asio::awaitable<void> stop_aware_sleep(SessionTime& time, std::chrono::milliseconds wait,
                                              StopFlag stop);

// Parks for `wait` like stop_aware_sleep, and also ends at most 250 ms after
// the monitor's re-check request (logging "pairing recheck requested —
// re-exchanging now"). Returns whether a re-check request was taken.
boost::asio::awaitable<bool> park_sleep(SessionTime& time, std::chrono::milliseconds wait, StopFlag stop,
                                        SessionMonitor monitor);

}  // namespace bv_gateway_runtime::session
