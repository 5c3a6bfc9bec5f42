#include "bv_gateway_runtime/session/waits.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/saturating.hpp"
#include "session/log_target.hpp"

namespace bv_gateway_runtime::session {

namespace asio = boost::asio;

namespace {

std::atomic<double> wait_scale{1.0};

bool stop_set(const StopFlag& stop) {
    return stop->load(std::memory_order_relaxed);
}

asio::awaitable<void> sleep_step(SteadyClock::time_point deadline) {
    const auto now = SteadyClock::now();
    const auto step = std::min<SteadyClock::duration>(deadline - now, kStopCheckStep);
    asio::steady_timer timer(co_await asio::this_coro::executor, step);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
    const double factor = wait_scale.load(std::memory_order_relaxed);
    if (factor == 1.0) return wait;
    return std::chrono::milliseconds(
        common::saturating_cast<std::int64_t>(static_cast<double>(wait.count()) * factor));
}

ScopedWaitScale::ScopedWaitScale(double factor) : previous_(wait_scale.exchange(factor)) {}

ScopedWaitScale::~ScopedWaitScale() {
    wait_scale.store(previous_);
}

asio::awaitable<void> stop_aware_sleep(std::chrono::milliseconds wait, StopFlag stop) {
    const auto deadline = deadline_after(SteadyClock::now(), scaled(wait));
    while (SteadyClock::now() < deadline && !stop_set(stop)) {
        co_await sleep_step(deadline);
    }
}

asio::awaitable<bool> park_sleep(std::chrono::milliseconds wait, StopFlag stop, SessionMonitor monitor) {
    const auto deadline = deadline_after(SteadyClock::now(), scaled(wait));
    for (;;) {
        if (SteadyClock::now() >= deadline || stop_set(stop)) co_return monitor.take_recheck_request();
        if (monitor.take_recheck_request()) {
            common::log::info(kLogTarget, "pairing recheck requested — re-exchanging now");
            co_return true;
        }
        co_await sleep_step(deadline);
    }
}

}  // namespace bv_gateway_runtime::session
