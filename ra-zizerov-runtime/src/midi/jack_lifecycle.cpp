#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"

#include "jack_clients.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace bv_gateway_runtime::midi::jack_lifecycle {
namespace {

using Clock = std::chrono::steady_clock;

enum class State { Waiting, Returned, LeftBehind };

struct Job {
    std::function<void()> call;
    State state = State::Waiting;  // under the worker's lock
};

// The thread and its queue; never destroyed (the thread may still be inside
// a call left behind when the process ends).
class Worker {
public:
    static Worker& instance() {
        static auto* worker = new Worker();
        return *worker;
    }

    bool run(std::function<void()> call, std::chrono::milliseconds limit) {
        auto job = std::make_shared<Job>();
        job->call = std::move(call);
        std::unique_lock lock(mutex_);
        const auto handed_over = Clock::now();
        const bool behind_another = left_behind_ > 0;
        queue_.push_back(job);
        wake_.notify_one();
        while (job->state != State::Returned) {
            const auto deadline = deadline_of(handed_over, limit);
            if (behind_another || Clock::now() >= deadline) {
                job->state = State::LeftBehind;
                ++left_behind_;
                return false;
            }
            returned_.wait_until(lock, deadline);
        }
        return true;
    }

    void run_to_end(std::function<void()> call) {
        auto job = std::make_shared<Job>();
        job->call = std::move(call);
        std::unique_lock lock(mutex_);
        queue_.push_back(job);
        wake_.notify_one();
        returned_.wait(lock, [&job] { return job->state == State::Returned; });
    }

    void begin_shutdown() {
        {
            const std::lock_guard lock(mutex_);
            if (!shutdown_at_) shutdown_at_ = Clock::now();
        }
        returned_.notify_all();
    }

    [[nodiscard]] Clock::time_point deadline(Clock::time_point from, std::chrono::milliseconds limit) {
        const std::lock_guard lock(mutex_);
        return deadline_of(from, limit);
    }

    [[nodiscard]] int left_behind() {
        const std::lock_guard lock(mutex_);
        return left_behind_;
    }

private:
    Worker() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "jack-lifecycle");
            serve();
        }).detach();
    }

    // When a waiter for a call handed over at `handed_over` gives up (under the lock).
    [[nodiscard]] Clock::time_point deadline_of(Clock::time_point handed_over,
                                                std::chrono::milliseconds limit) const {
        const auto deadline = handed_over + limit;
        if (!shutdown_at_) return deadline;
        return std::min(deadline, std::max(handed_over, *shutdown_at_) + kShutdownWait);
    }

    void serve() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                // Nothing is opened beside a client whose server shut down.
                port_layer::jack_clients::close_lost();
                job->call();
            } catch (...) {  // NOLINT(bugprone-empty-catch): a call's failure is its own to report
            }
            job->call = nullptr;  // what the call owned goes here, not with the waiter
            {
                const std::lock_guard lock(mutex_);
                if (job->state == State::LeftBehind) --left_behind_;
                job->state = State::Returned;
            }
            returned_.notify_all();
        }
    }

    std::mutex mutex_;                  // the queue, the calls' states and what follows; a leaf
    std::condition_variable wake_;      // the thread: a call was handed over
    std::condition_variable returned_;  // the waiters: a call returned, or the process is ending
    std::deque<std::shared_ptr<Job>> queue_;
    int left_behind_ = 0;
    std::optional<Clock::time_point> shutdown_at_;
};

}  // namespace

bool run(std::function<void()> call, std::chrono::milliseconds limit) {
    return Worker::instance().run(std::move(call), limit);
}

void run_to_end(std::function<void()> call) {
    Worker::instance().run_to_end(std::move(call));
}

void begin_shutdown() {
    Worker::instance().begin_shutdown();
}

std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point from,
                                               std::chrono::milliseconds limit) {
    return Worker::instance().deadline(from, limit);
}

int left_behind() {
    return Worker::instance().left_behind();
}

}  // namespace bv_gateway_runtime::midi::jack_lifecycle
