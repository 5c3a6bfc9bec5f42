#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace bv_gateway_runtime::clock::bvtime {

// Starts a detached task; its handle is not kept.
using TaskSpawner = std::function<void(boost::asio::awaitable<void>)>;

// Spawns on the executor whose thread is calling (Executor::current); called
// elsewhere, it stops the caller as a broken invariant.
[[nodiscard]] TaskSpawner current_executor_spawner();

// Runs `task` on a strand of the executor it is started on, so that the
// operations it runs side by side never run on two threads at once.
boost::asio::awaitable<void> on_own_strand(boost::asio::awaitable<void> task);

}  // namespace bv_gateway_runtime::clock::bvtime
