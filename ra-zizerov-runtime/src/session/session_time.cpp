/*
 * Suspends a coroutine until a steady-clock deadline passes or a predicate turns true, testing
 * both before each sleep of at most kStopCheckStep, so a change in the predicate is noticed
 * without anything having to wake the timer.
 */
#include "bv_gateway_runtime/session/session_time.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bv_gateway_runtime::session {

namespace asio = boost::asio;

namespace {

class SteadySessionTime final : public SessionTime {
public:
    SteadyClock::time_point now() const override { return SteadyClock::now(); }

    asio::awaitable<void> wait(std::chrono::milliseconds wait, std::function<bool()> wake) override {
        const auto deadline = deadline_after(SteadyClock::now(), wait);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            const auto now = SteadyClock::now();
            if (now >= deadline || wake()) co_return;
            timer.expires_after(std::min<SteadyClock::duration>(deadline - now, kStopCheckStep));
            // The tuple form returns a timer error instead of throwing it, so the loop simply
            // tests again.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
};

}  // namespace

const std::shared_ptr<SessionTime>& steady_session_time() {
    static const std::shared_ptr<SessionTime> time = std::make_shared<SteadySessionTime>();
    return time;
}

}  // namespace bv_gateway_runtime::session
