#pragma once

// Waiting in a test for something another thread or process does.
#include <chrono>
#include <thread>

namespace test_support {

// Polls `condition` every `step` until it holds or `limit` has passed, then
// looks once more; true when it held.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}  // namespace test_support
