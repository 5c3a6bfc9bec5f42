#pragma once

#include <chrono>
#include <exception>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace test_support {

// Runs a coroutine (made by `body()`) on a fresh io_context until it and
// everything it started have finished, or `limit` has passed; fails the test
// when the coroutine did not finish and rethrows what it threw.
template <class Body>
void run_io(Body body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run_for(limit);
    ASSERT_TRUE(done) << "the test coroutine did not finish in time";
    if (failure) std::rethrow_exception(failure);
}

}  // namespace test_support
