/*
 * Makes coroutine waits follow a settable time source instead of real time. sleep() enters its
 * deadline in an ordered set and waits on a timer set to the far end of time. run_until() takes
 * the earliest entry, moves time there, sets its fired flag and cancels the timer, and the next
 * settle() resumes the sleeper. The flag tells this wake-up from a real cancellation.
 */
#include "sync_test_support/virtual_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace test_support {

VirtualClock::VirtualClock(std::int64_t monotonic_ns, std::int64_t realtime_ns)
    : source_(std::make_shared<bvtime_sync::platform::SettableTimeSource>(monotonic_ns, realtime_ns)),
      start_ns_(monotonic_ns) {}

VirtualClock::~VirtualClock() = default;

boost::asio::awaitable<void> VirtualClock::sleep(std::chrono::nanoseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    bool fired = false;
    // A negative duration counts as zero but still waits for the driver. The order number lets
    // equal deadlines fire first come, first served.
    const auto wait = waits_
                          .insert(Wait{now_ns() + std::max<std::int64_t>(0, duration.count()), next_order_++,
                                       &timer, &fired})
                          .first;
    // Removes the entry when the coroutine is cancelled or destroyed, since it points into this
    // frame. After firing, run_until() has erased it and the iterator is invalid.
    struct Deregister {
        std::set<Wait>& waits;
        std::set<Wait>::iterator wait;
        const bool& fired;
        ~Deregister() {
            if (!fired) waits.erase(wait);
        }
    } deregister{waits_, wait, fired};
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!fired) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void VirtualClock::settle() {
    // Once poll() runs out of work the context counts as stopped and would run nothing more
    // without this.
    io_.restart();
    io_.poll();
}

void VirtualClock::advance_to(std::int64_t ns) {
    const std::int64_t delta = ns - now_ns();
    if (delta > 0) source_->advance_ns(delta);
}

void VirtualClock::run_until_elapsed(std::chrono::nanoseconds elapsed) {
    (void)run_until([] { return false; }, std::chrono::nanoseconds(start_ns_ + elapsed.count() - now_ns()));
}

bool VirtualClock::run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    const std::int64_t end = now_ns() + limit.count();
    for (;;) {
        settle();
        if (done()) return true;
        // A deadline exactly at the end still fires.
        if (waits_.empty() || waits_.begin()->deadline > end) {
            advance_to(end);
            settle();
            return done();
        }
        const Wait next = *waits_.begin();
        waits_.erase(waits_.begin());
        advance_to(next.deadline);
        *next.fired = true;
        next.timer->cancel();
    }
}

void VirtualClock::step_wall(std::int64_t step_ns) {
    source_->set_realtime_ns(source_->realtime_ns() + step_ns);
}

}  // namespace test_support
