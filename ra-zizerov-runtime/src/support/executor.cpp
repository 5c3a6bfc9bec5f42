/*
 * Owns the threads that run coroutines and blocking work. The constructor starts them on two
 * io_contexts and the destructor stops and joins them, while main_ gets no thread here. Each
 * thread records its executor in a thread-local pointer, which is how current() finds it. A
 * spawned task that ends with an exception is only logged, but main_thread_stopped() ends the
 * process.
 */
#include "bv_gateway_runtime/support/executor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "common/broken_invariant.hpp"
#include "common/log.hpp"

namespace bv_gateway_runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "bv_gateway_runtime::executor";

thread_local Executor* current_executor = nullptr;

std::string describe(std::exception_ptr failure) {
    if (!failure) return "the task never completed";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// The previous pointer is saved and put back later, so scopes can nest, but they must end in
// reverse order on the thread that opened them.
Executor::CurrentScope::CurrentScope(Executor* executor) : previous_(current_executor) {
    current_executor = executor;
}

Executor::CurrentScope::~CurrentScope() {
    current_executor = previous_;
}

Executor::Executor() : Executor(Options{}) {}

Executor::Executor(Options options) {
    unsigned workers = options.worker_threads;
    if (workers == 0) workers = std::max(2U, std::thread::hardware_concurrency());
    // Without a guard, run() would return at once on an idle context and its thread would end, so
    // the guards come before the threads.
    blocking_guard_.emplace(blocking_.get_executor());
    workers_guard_.emplace(workers_.get_executor());
    start_threads(workers_, workers);
    start_threads(blocking_, std::max(1U, options.blocking_threads));
}

Executor::~Executor() {
    workers_guard_.reset();
    blocking_guard_.reset();
    // Stopping makes run() return without draining the queue; the joins below must finish before
    // the contexts the threads use are destroyed.
    workers_.stop();
    blocking_.stop();
    main_.stop();
    for (auto& thread : threads_)
        thread.join();
}

Executor* Executor::current() {
    return current_executor;
}

void Executor::start_threads(asio::io_context& context, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this, &context] {
            CurrentScope scope(this);
            context.run();
        });
    }
}

void Executor::spawn(asio::awaitable<void> task) {
    asio::co_spawn(workers_, std::move(task), [](std::exception_ptr failure) {
        if (failure) task_ended(failure);
    });
}

void Executor::task_ended(std::exception_ptr failure) {
    common::log::error(kTarget, "task stopped: {}", describe(failure));
}

void Executor::main_thread_stopped(std::exception_ptr failure) {
    const std::string what = describe(failure);
    common::log::error(kTarget, "main thread stopped: {}", what);
    // abort() does not flush the logger or run destructors, so both outputs are flushed by hand
    // first.
    if (auto logger = spdlog::default_logger()) logger->flush();
    fmt::print(stderr, "main thread stopped: {}\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace bv_gateway_runtime
