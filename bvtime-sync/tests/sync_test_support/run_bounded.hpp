#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace test_support {

// Runs a coroutine on a fresh io_context driven by `threads` threads (so
// strands matter as on the executor's worker pool) and returns its value, or
// none with a test failure when it does not finish within `limit`. Whatever
// is still pending afterwards is dropped with the context.
template <class T>
std::optional<T> run_bounded(boost::asio::awaitable<T> task,
                             std::chrono::seconds limit = std::chrono::seconds(20), unsigned threads = 2) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<T> result;
    std::exception_ptr failure;
    {
        boost::asio::io_context context;
        boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
            std::lock_guard lock(mutex);
            failure = e;
            if (!e) result.emplace(std::move(value));
            done = true;
            finished.notify_all();
        });
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i)
            pool.emplace_back([&context] { context.run(); });
        {
            std::unique_lock lock(mutex);
            if (!finished.wait_for(lock, limit, [&] { return done; }))
                ADD_FAILURE() << "the coroutine did not finish within " << limit.count() << " s";
        }
        context.stop();
        for (auto& thread : pool)
            thread.join();
    }
    if (failure) std::rethrow_exception(failure);
    return result;
}

}  // namespace test_support
