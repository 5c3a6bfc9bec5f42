#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace test_support {

// Threads that keep the cores this process may run on busy, `per_core` of
// them per core, until the load is dropped or `longest` has passed, whichever
// comes first, so that a test that fails or hangs never leaves them spinning.
class BusyLoad {
public:
    BusyLoad(unsigned per_core, std::chrono::milliseconds longest) {
        const auto until = std::chrono::steady_clock::now() + longest;
        for (unsigned i = 0; i < per_core * usable_cores(); ++i) {
            threads_.emplace_back([this, until] {
                volatile std::uint64_t spin = 0;
                while (!done_.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 100'000; ++k)
                        spin = spin + 1;
                    if (std::chrono::steady_clock::now() >= until) return;
                }
            });
        }
    }
    ~BusyLoad() { stop(); }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    void stop() {
        done_.store(true);
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    [[nodiscard]] std::size_t threads() const { return threads_.size(); }

    static unsigned usable_cores() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
        return std::max(1u, std::thread::hardware_concurrency());
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

}  // namespace test_support
