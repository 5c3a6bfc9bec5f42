#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "bv_gateway_runtime/session/session_time.hpp"

namespace test_support {

// Virtual session time for sessions that talk to real peers: the clock
// stands still unless the test or a skipped wait moves it on, so a
// connection lasts no session time however slow the machine is; every wait
// is recorded with the length the session asked for.
//
// Skip: a wait ends at once, moving the clock on by its length (a wait of
// practically forever is never skipped: it lasts until something wakes it).
// Hold: a wait ends when advance() has moved the clock to its end, or when
// something wakes it; the test sees it begin in waits() and ends it itself.
class VirtualSessionTime final : public bv_gateway_runtime::session::SessionTime {
public:
    enum class Waits { Skip, Hold };

    explicit VirtualSessionTime(Waits mode = Waits::Skip) : mode_(mode) {}

    [[nodiscard]] bv_gateway_runtime::session::SteadyClock::time_point now() const override;
    boost::asio::awaitable<void> wait(std::chrono::milliseconds wait, std::function<bool()> wake) override;

    // Moves the clock on; ends the held waits it reaches.
    void advance(std::chrono::milliseconds by);

    // The waits begun so far, in order, as long as they were asked to be.
    [[nodiscard]] std::vector<std::chrono::milliseconds> waits() const;
    // Whether `count` waits have begun before `limit` (of real time) passed.
    [[nodiscard]] bool wait_for_waits(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    Waits mode_;
    bv_gateway_runtime::session::SteadyClock::time_point start_ = bv_gateway_runtime::session::SteadyClock::now();
    std::atomic<std::int64_t> moved_on_ns_{0};
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace test_support
