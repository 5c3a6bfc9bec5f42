#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/support/signal.hpp"

namespace bv_gateway {

// Runs `session` on the calling coroutine's executor until it returns. When
// `restart` fires first, logs "stopping session for restart/shutdown", sets
// `stop` and waits, without a limit, for the session to see it: the session
// is never cancelled, so it always closes its connection itself.
boost::asio::awaitable<void> run_until_restart(boost::asio::awaitable<void> session,
                                               bv_gateway_runtime::Signal& restart,
                                               const std::shared_ptr<std::atomic<bool>>& stop);

}  // namespace bv_gateway
