/*
 * Finishes at once when awaited: the coroutine ignores its duration and waits for nothing.
 */
#include "bv_gateway_runtime/clock/ref_clock.hpp"

namespace bv_gateway_runtime {

boost::asio::awaitable<void> RefClock::stopped(std::chrono::milliseconds) {
    co_return;
}

}  // namespace bv_gateway_runtime
