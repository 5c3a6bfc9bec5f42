/*
 * Connects the engine to the real clock, timers, network and entropy source. EngineTransport
 * forwards each call to whichever of two alternatives it holds, a real ActiveTransport or a
 * TransportStandIn, so callers need not know which one they have. SystemEnvironment makes
 * transports of the first sort, and system_environment() hands it out behind the EngineEnvironment
 * interface.
 */
#include "bvtime_sync/sync/environment.hpp"

#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bvtime_sync/transport/connect.hpp"
#include "bvtime_sync/transport/native_wt.hpp"

namespace bvtime_sync {

TransportKind EngineTransport::kind() const {
    if (const auto* active = std::get_if<ActiveTransport>(&held_)) return active->kind();
    return std::get<std::unique_ptr<TransportStandIn>>(held_)->kind();
}

boost::asio::awaitable<PingRoundResult> EngineTransport::ping_parallel(std::uint64_t count,
                                                                       std::chrono::milliseconds timeout) {
    if (auto* active = std::get_if<ActiveTransport>(&held_))
        co_return co_await active->ping_parallel(count, timeout);
    co_return co_await std::get<std::unique_ptr<TransportStandIn>>(held_)->ping_parallel(count, timeout);
}

boost::asio::awaitable<void> EngineTransport::shut_down() {
    if (auto* active = std::get_if<ActiveTransport>(&held_))
        co_await active->shut_down();
    else
        co_await std::get<std::unique_ptr<TransportStandIn>>(held_)->shut_down();
}

namespace {

class SystemEnvironment final : public EngineEnvironment {
public:
    std::shared_ptr<const platform::TimeSource> time_source() const override {
        return platform::system_time_source();
    }

    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        // The timer lives in this coroutine's frame and runs on the awaiting coroutine's executor,
        // so cancelling the coroutine also ends the wait.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    boost::asio::awaitable<ConnectOutcome> connect_wt(std::string url, bool skip_cert_verify,
                                                      std::chrono::milliseconds timeout) override {
        // The qualified name is needed: a plain connect_wt would find this member function and
        // hide the free one.
        auto connected =
            co_await bvtime_sync::connect_wt(std::move(url), skip_cert_verify, timeout, time_source());
        // A failed connect travels back as a value inside ConnectOutcome, so the race code can
        // read it without catching anything.
        if (!connected.ok()) co_return std::move(connected).error();
        co_return EngineTransport(ActiveTransport(std::move(connected).value()));
    }

    boost::asio::awaitable<ConnectOutcome> connect_ws(std::string url,
                                                      std::chrono::milliseconds timeout) override {
        auto connected = co_await bvtime_sync::connect_ws(std::move(url), timeout);
        if (!connected.ok()) co_return std::move(connected).error();
        co_return EngineTransport(std::move(connected).value());
    }

    std::uint64_t draw_jitter_seed() override {
        std::random_device entropy;
        // Each draw gives 32 bits, so one fills the upper half and the other the lower: draws of 1
        // and 2 make 0x0000000100000002.
        return (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
    }
};

}  // namespace

// Each call builds a new instance.
std::shared_ptr<EngineEnvironment> system_environment() {
    return std::make_shared<SystemEnvironment>();
}

}  // namespace bvtime_sync
