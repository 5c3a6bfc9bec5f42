#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bvtime_sync/platform.hpp"

namespace test_support {

// Virtual time for one io_context run by one thread: waits complete only
// when the driver advances time to their deadline, in deadline order, each
// after everything it made ready has run. Ten simulated minutes take
// milliseconds and every run is the same.
class VirtualClock {
public:
    VirtualClock(std::int64_t monotonic_ns, std::int64_t realtime_ns);
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    [[nodiscard]] boost::asio::io_context& io() { return io_; }
    [[nodiscard]] std::shared_ptr<bvtime_sync::platform::SettableTimeSource> source() const {
        return source_;
    }
    [[nodiscard]] std::int64_t now_ns() const { return source_->monotonic_ns(); }
    [[nodiscard]] std::int64_t elapsed_ns() const { return now_ns() - start_ns_; }
    [[nodiscard]] double elapsed_ms() const { return static_cast<double>(elapsed_ns()) / 1e6; }

    // Completes when virtual time reaches now + duration; a cancelled wait
    // throws operation_aborted like any Asio wait.
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration);

    // Runs what is ready, then moves time from deadline to deadline until
    // `elapsed` (from the clock's start) is reached or nothing waits.
    void run_until_elapsed(std::chrono::nanoseconds elapsed);
    // The same, stopping as soon as `done` holds (checked whenever nothing
    // is ready); true when it held before `limit` (elapsed from now).
    bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit);

    // Waits not yet complete.
    [[nodiscard]] std::size_t pending_waits() const { return waits_.size(); }

    // Sets the wall clock by `step_ns` without moving the monotonic clock.
    void step_wall(std::int64_t step_ns);

private:
    struct Wait {
        std::int64_t deadline;
        std::uint64_t order;
        boost::asio::steady_timer* timer;
        bool* fired;
        bool operator<(const Wait& other) const {
            return deadline != other.deadline ? deadline < other.deadline : order < other.order;
        }
    };

    void settle();
    void advance_to(std::int64_t ns);

    std::shared_ptr<bvtime_sync::platform::SettableTimeSource> source_;
    std::int64_t start_ns_;
    std::set<Wait> waits_;
    std::uint64_t next_order_ = 0;
    // Last, so that it goes first: frames still pending unwind while the
    // waits they deregister from exist.
    boost::asio::io_context io_;
};

}  // namespace test_support
