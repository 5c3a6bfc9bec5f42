#include "serve/ctrlc.hpp"

#include <csignal>
#include <memory>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common/log.hpp"

namespace bv_gateway {
namespace {

boost::asio::awaitable<void> ctrlc_handler(std::shared_ptr<boost::asio::signal_set> interrupts,
                                           std::function<void()> action) {
    boost::system::error_code failure;
    co_await interrupts->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, failure));
    if (failure) co_return;
    // Dropping the set restores the default action, which would let a second
    // Ctrl-C kill an orderly shutdown half-way.
    interrupts.reset();
    std::signal(SIGINT, SIG_IGN);
    common::log::info("bv_gateway", "shutdown requested");
    // Before the session stops: a JACK server that stalls holds up the stop
    // for a short while at most.
    bv_gateway_runtime::midi::jack_lifecycle::begin_shutdown();
    if (action) action();
}

}  // namespace

void spawn_ctrlc_handler(bv_gateway_runtime::Executor& runtime, std::function<void()> action) {
    auto interrupts = std::make_shared<boost::asio::signal_set>(runtime.worker_executor());
    boost::system::error_code failure;
    interrupts->add(SIGINT, failure);
    if (failure) return;
    runtime.spawn(ctrlc_handler(std::move(interrupts), std::move(action)));
}

}  // namespace bv_gateway
