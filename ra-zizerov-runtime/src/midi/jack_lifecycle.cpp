#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace bv_gateway_runtime::midi::jack_lifecycle {
namespace {

enum : int { kWaiting = 0, kReturned = 1, kLeftBehind = 2 };

struct Job {
    std::function<void()> call;
    std::atomic<int> state{kWaiting};
    std::promise<void> returned;
};

// The thread and its queue; never destroyed (the thread may still be inside
// a call left behind when the process ends).
class Worker {
public:
    static Worker& instance() {
        static auto* worker = new Worker();
        return *worker;
    }

    // Hands the job over; the future is ready once it has returned.
    std::future<void> hand_over(const std::shared_ptr<Job>& job) {
        auto returned = job->returned.get_future();
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(job);
        }
        wake_.notify_one();
        return returned;
    }

    // A waiter gives up on `job`: false when it has returned meanwhile.
    bool leave_behind(Job& job) {
        left_behind_.fetch_add(1, std::memory_order_acq_rel);
        int waiting = kWaiting;
        if (job.state.compare_exchange_strong(waiting, kLeftBehind, std::memory_order_acq_rel)) return true;
        left_behind_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }

    [[nodiscard]] int left_behind() const { return left_behind_.load(std::memory_order_acquire); }

private:
    Worker() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "jack-lifecycle");
            serve();
        }).detach();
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
                job->call();
            } catch (...) {  // NOLINT(bugprone-empty-catch): a call's failure is its own to report
            }
            job->call = nullptr;  // what the call owned goes here, not with the waiter
            if (job->state.exchange(kReturned, std::memory_order_acq_rel) == kLeftBehind)
                left_behind_.fetch_sub(1, std::memory_order_acq_rel);
            job->returned.set_value();
        }
    }

    std::mutex mutex_;  // the queue; a leaf, held to push or pop
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::atomic<int> left_behind_{0};
};

}  // namespace

bool run(std::function<void()> call, std::chrono::milliseconds limit) {
    Worker& worker = Worker::instance();
    auto job = std::make_shared<Job>();
    job->call = std::move(call);
    const bool behind_another = worker.left_behind() > 0;
    auto returned = worker.hand_over(job);
    if (!behind_another && returned.wait_for(limit) == std::future_status::ready) return true;
    return !worker.leave_behind(*job);
}

void run_to_end(std::function<void()> call) {
    auto job = std::make_shared<Job>();
    job->call = std::move(call);
    Worker::instance().hand_over(job).wait();
}

int left_behind() {
    return Worker::instance().left_behind();
}

}  // namespace bv_gateway_runtime::midi::jack_lifecycle
