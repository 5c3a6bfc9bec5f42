#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/queue.hpp>

namespace bv_gateway_runtime {

// A bounded channel from real-time callbacks to a consumer. Sending only
// tries: it never blocks and never allocates, and a full channel (or one
// whose receiver is gone) refuses the value. The receiver sees the channel
// closed once every sender is gone and nothing is left to read.
template <class T>
class BoundedChannel {
    static_assert(std::is_trivially_copyable_v<T>, "values cross a lock-free queue");

    struct Shared {
        explicit Shared(std::size_t capacity) : capacity(capacity), queue(capacity + 1) {}
        const std::size_t capacity;
        // One node more than the capacity: the queue keeps a spare one.
        boost::lockfree::queue<T, boost::lockfree::fixed_sized<true>> queue;
        std::atomic<std::size_t> pending{0};
        std::atomic<std::size_t> senders{1};
        std::atomic<bool> receiver_alive{true};
    };

public:
    class Sender {
    public:
        Sender(const Sender& other) : shared_(other.shared_) {
            if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
        }
        Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(shared_, other.shared_);
            return *this;
        }
        ~Sender() {
            if (shared_) shared_->senders.fetch_sub(1, std::memory_order_acq_rel);
        }

        // False when the channel is full or its receiver is gone.
        bool try_send(const T& value) noexcept {
            if (!shared_->receiver_alive.load(std::memory_order_relaxed)) return false;
            if (shared_->pending.fetch_add(1, std::memory_order_acq_rel) >= shared_->capacity) {
                shared_->pending.fetch_sub(1, std::memory_order_acq_rel);
                return false;
            }
            if (!shared_->queue.bounded_push(value)) {
                shared_->pending.fetch_sub(1, std::memory_order_acq_rel);
                return false;
            }
            return true;
        }

    private:
        friend class BoundedChannel;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (shared_) shared_->receiver_alive.store(false, std::memory_order_relaxed);
        }

        [[nodiscard]] std::optional<T> try_receive() {
            T value;
            if (!shared_->queue.pop(value)) return std::nullopt;
            shared_->pending.fetch_sub(1, std::memory_order_acq_rel);
            return value;
        }

        // The next value, waiting at most `timeout`; none on time-out or when closed.
        [[nodiscard]] std::optional<T> receive_for(std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (true) {
                if (auto value = try_receive()) return value;
                if (closed() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }

        // Every sender is gone and nothing is left.
        [[nodiscard]] bool closed() const {
            return shared_->senders.load(std::memory_order_acquire) == 0 &&
                   shared_->pending.load(std::memory_order_acquire) == 0;
        }

    private:
        friend class BoundedChannel;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    // A channel that holds at most `capacity` values.
    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        // The lock-free queue counts its nodes in 16 bits.
        auto shared = std::make_shared<Shared>(std::min<std::size_t>(capacity, 65534));
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace bv_gateway_runtime
