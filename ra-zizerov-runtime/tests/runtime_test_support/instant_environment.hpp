#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bvtime_sync/sync/environment.hpp"

namespace test_support {

// An engine environment whose sleeps take no wall time: each moves a
// settable clock forward by its duration and yields once to the executor.
// It connects nowhere; it serves tasks that only sleep and read the clock.
class InstantEnvironment final : public bvtime_sync::EngineEnvironment {
public:
    static constexpr std::int64_t kMono0 = 1'000'000'000'000;
    static constexpr std::int64_t kReal0 = 1'765'000'000'000'000'000;

    [[nodiscard]] std::shared_ptr<const bvtime_sync::platform::TimeSource> time_source() const override {
        return time;
    }
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        time->advance_ns(duration.count());
        if (after_sleep) after_sleep();
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect_wt(std::string, bool,
                                                                   std::chrono::milliseconds) override {
        co_return bvtime_sync::TransportError::ConnectionFailed("no network here");
    }
    boost::asio::awaitable<bvtime_sync::ConnectOutcome> connect_ws(std::string,
                                                                   std::chrono::milliseconds) override {
        co_return bvtime_sync::TransportError::ConnectionFailed("no network here");
    }
    std::uint64_t draw_jitter_seed() override { return 1; }

    // Seconds of virtual time since the start.
    [[nodiscard]] double elapsed_s() const {
        return static_cast<double>(time->monotonic_ns() - kMono0) / 1e9;
    }

    std::shared_ptr<bvtime_sync::platform::SettableTimeSource> time =
        std::make_shared<bvtime_sync::platform::SettableTimeSource>(kMono0, kReal0);
    // Called after each sleep has moved the clock.
    std::function<void()> after_sleep;
};

}  // namespace test_support
