#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

namespace bvtime_sync::sync_detail {

// What a finished awaitable<T> gives: T, or std::monostate for void.
template <typename T>
using Finished = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
boost::asio::awaitable<std::optional<Finished<T>>> finish_of(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(task);
    }
}

// Runs `work` beside `watch` (a stop or a configuration watcher) until either
// finishes, cancels the other and waits for it to end. The first to finish
// decides: its result, or its exception rethrown. (The awaitable operator ||
// waits for a success instead: a work that throws would leave the watcher
// running until it fires, and its exception would be lost.)
template <typename T, typename W>
boost::asio::awaitable<std::variant<Finished<T>, Finished<W>>> first_to_finish(
    boost::asio::awaitable<T> work, boost::asio::awaitable<W> watch) {
    using Outcome = std::variant<Finished<T>, Finished<W>>;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [order, work_error, work_result, watch_error, watch_result] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, finish_of(std::move(work)), boost::asio::deferred),
            boost::asio::co_spawn(executor, finish_of(std::move(watch)), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
    if (order[0] == 0) {
        if (work_error) std::rethrow_exception(work_error);
        co_return Outcome(std::in_place_index<0>, std::move(*work_result));
    }
    if (watch_error) std::rethrow_exception(watch_error);
    co_return Outcome(std::in_place_index<1>, std::move(*watch_result));
}

}  // namespace bvtime_sync::sync_detail
