/*
 * Supplies the two ways the clock's tasks are started: detached on the current executor, and
 * wrapped in a strand of their own.
 */
#include "clock/bvtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/support/executor.hpp"
#include "common/broken_invariant.hpp"

namespace bv_gateway_runtime::clock::bvtime {

namespace asio = boost::asio;

TaskSpawner current_executor_spawner() {
    Executor* executor = Executor::current();
    if (executor == nullptr) common::broken_invariant("the reference clock was started outside the runtime");
    // The lambda keeps a bare pointer, so the executor must outlive every use of the spawner.
    return [executor](asio::awaitable<void> task) { executor->spawn(std::move(task)); };
}

asio::awaitable<void> on_own_strand(asio::awaitable<void> task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Waits for the task to end and passes its exception on to the outer coroutine.
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace bv_gateway_runtime::clock::bvtime
