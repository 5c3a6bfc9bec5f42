#pragma once

#include <atomic>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/support/signal.hpp"

namespace bv_gateway_runtime::clock::bvtime {

// Set and fired once the engine task has ended, on every way out of it (its
// frame dropped unfinished included).
struct EngineEnd {
    std::atomic<bool> ended{false};
    Signal fired;

    void mark() {
        ended.store(true, std::memory_order_release);
        fired.notify();
    }
};

// Starts a detached task; its handle is not kept.
using TaskSpawner = std::function<void(boost::asio::awaitable<void>)>;

// Spawns on the executor whose thread is calling (Executor::current); called
// elsewhere, it stops the caller as a broken invariant.
[[nodiscard]] TaskSpawner current_executor_spawner();

// Runs `task` on a strand of the executor it is started on, so that the
// operations it runs side by side never run on two threads at once.
boost::asio::awaitable<void> on_own_strand(boost::asio::awaitable<void> task);

}  // namespace bv_gateway_runtime::clock::bvtime
