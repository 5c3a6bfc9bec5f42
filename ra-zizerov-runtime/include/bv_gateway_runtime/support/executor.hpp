#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bv_gateway_runtime {

// Runs the program's tasks: Asio with C++20 coroutines on three thread pools.
// - block_on runs one coroutine on the calling (main) thread, on an io_context
//   that only that thread drives; what it awaits runs there too.
// - spawn starts a detached task on the worker threads (several threads
//   running one io_context).
// - spawn_blocking runs a blocking function on the blocking pool and resumes
//   the awaiting coroutine on its own executor with the result.
// A task stopped by a broken invariant (common::BrokenInvariant, e.g. a
// poisoned lock) ends alone, with an ERROR log line; on the main thread, in
// block_on, it ends the process. Destroying the executor stops its threads and
// drops the tasks still pending, unwinding their frames.
//
// GCC 12 coroutine traps met in this tree: write `auto r = co_await x; if (r)`
// rather than `if (co_await x)`; name a lambda or a braced temporary before
// the co_await expression that uses it (GCC destroys such temporaries twice);
// keep constants out of a coroutine's frame (a constexpr local there can
// corrupt the frame): put them at namespace scope.
class Executor {
public:
    struct Options {
        unsigned worker_threads = 0;  // 0: the number of hardware threads, at least 2
        unsigned blocking_threads = 4;
    };

    Executor();
    explicit Executor(Options options);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The executor whose thread is running the caller (a worker or blocking
    // thread, or the main thread inside block_on); null elsewhere.
    static Executor* current();

    [[nodiscard]] boost::asio::io_context::executor_type worker_executor() { return workers_.get_executor(); }

    void spawn(boost::asio::awaitable<void> task);

    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F function);

    // T must be default-constructible (Asio's co_spawn needs it); return an
    // optional otherwise.
    template <class T>
    T block_on(boost::asio::awaitable<T> task);

private:
    class CurrentScope {
    public:
        explicit CurrentScope(Executor* executor);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        Executor* previous_;
    };

    static void task_ended(std::exception_ptr failure);
    [[noreturn]] static void main_thread_stopped(std::exception_ptr failure);
    void start_threads(boost::asio::io_context& context, unsigned count);

    // Destroyed in reverse: the blocking pool's pending completions first, so
    // that the worker frames they hold unwind while their context still exists.
    boost::asio::io_context main_;
    boost::asio::io_context workers_;
    boost::asio::io_context blocking_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> blocking_guard_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workers_guard_;
    std::vector<std::thread> threads_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Executor::spawn_blocking(F function) {
    using R = std::invoke_result_t<F&>;
    // Named, not a temporary of the co_await expression: GCC 12 destroys a
    // lambda temporary there twice.
    auto call = [function = std::move(function)]() mutable -> boost::asio::awaitable<R> {
        co_return function();
    };
    co_return co_await boost::asio::co_spawn(blocking_.get_executor(), std::move(call),
                                             boost::asio::use_awaitable);
}

template <class T>
T Executor::block_on(boost::asio::awaitable<T> task) {
    CurrentScope scope(this);
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto guard = boost::asio::make_work_guard(main_);
    main_.restart();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e) {
            failure = e;
            result.emplace(true);
            main_.stop();
        });
    } else {
        boost::asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            result.emplace(std::move(value));
            main_.stop();
        });
    }
    main_.run();
    if (failure || !result) main_thread_stopped(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace bv_gateway_runtime
