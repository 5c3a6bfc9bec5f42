/*
 * Runs a session as its own task and waits for its end or a restart signal, whichever is first. On
 * restart it sets the stop flag and still waits for the end, so the caller can then release what
 * the session used.
 */
#include "serve/until_restart.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"

namespace bv_gateway {

boost::asio::awaitable<void> run_until_restart(boost::asio::awaitable<void> session,
                                               bv_gateway_runtime::Signal& restart,
                                               const std::shared_ptr<std::atomic<bool>>& stop) {
    struct Ending {
        bv_gateway_runtime::Signal returned;
        std::exception_ptr failure;
    };
    // Shared with the completion handler, which may run after this frame is gone.
    auto ending = std::make_shared<Ending>();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto on_end = [ending](std::exception_ptr failure) {
        ending->failure = std::move(failure);
        ending->returned.notify();
    };
    boost::asio::co_spawn(executor, std::move(session), std::move(on_end));

    const std::optional<std::size_t> first =
        co_await bv_gateway_runtime::Signal::wait_any(ending->returned, restart, std::nullopt);
    // Index 1 is `restart`, the second signal passed; index 0 means the session ended by itself.
    if (first == std::optional<std::size_t>(1)) {
        common::log::info("bv_gateway", "stopping session for restart/shutdown");
        stop->store(true, std::memory_order_relaxed);
        co_await ending->returned.wait();
    }
    // co_spawn gives the session's exception to the handler, so it is rethrown here for the
    // caller.
    if (ending->failure) std::rethrow_exception(ending->failure);
}

}  // namespace bv_gateway
