#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace bv_gateway_runtime {

// A bounded single-producer, single-consumer channel from an input's platform
// thread to its consumer. The sender only ever tries: a value that finds the
// channel holding `capacity` values, or its receiver gone, is dropped, and the
// sender never waits on a lock. The receiver blocks until a value arrives or
// the sender is gone and the channel is empty.
template <class T>
class ObservationChannel {
    struct Shared {
        explicit Shared(std::size_t capacity) : slots(capacity) {}
        std::vector<std::optional<T>> slots;
        std::atomic<std::uint64_t> head{0};  // next slot to read; written by the receiver
        std::atomic<std::uint64_t> tail{0};  // next slot to write; written by the sender
        std::atomic<std::uint32_t> signal{0};
        std::atomic<bool> sender_alive{true};
        std::atomic<bool> receiver_alive{true};
    };

public:
    class Sender {
    public:
        Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                shared_ = std::move(other.shared_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // False when the value was dropped (channel full or receiver gone).
        bool try_send(T value) {
            auto& s = *shared_;
            if (!s.receiver_alive.load(std::memory_order_acquire)) return false;
            const auto tail = s.tail.load(std::memory_order_relaxed);
            if (tail - s.head.load(std::memory_order_acquire) >= s.slots.size()) return false;
            s.slots[tail % s.slots.size()] = std::move(value);
            s.tail.store(tail + 1, std::memory_order_release);
            s.signal.fetch_add(1, std::memory_order_release);
            s.signal.notify_one();
            return true;
        }

    private:
        friend class ObservationChannel;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        void close() {
            if (!shared_) return;
            shared_->sender_alive.store(false, std::memory_order_release);
            shared_->signal.fetch_add(1, std::memory_order_release);
            shared_->signal.notify_all();
            shared_.reset();
        }
        std::shared_ptr<Shared> shared_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (shared_) shared_->receiver_alive.store(false, std::memory_order_release);
        }

        // The next value without waiting; none when the channel is empty.
        std::optional<T> try_receive() {
            auto& s = *shared_;
            const auto head = s.head.load(std::memory_order_relaxed);
            if (head == s.tail.load(std::memory_order_acquire)) return std::nullopt;
            auto& slot = s.slots[head % s.slots.size()];
            std::optional<T> value = std::move(slot);
            slot.reset();
            s.head.store(head + 1, std::memory_order_release);
            return value;
        }

        // Waits for the next value; none once the sender is gone and the
        // channel is empty.
        std::optional<T> receive() {
            for (;;) {
                const auto seen = shared_->signal.load(std::memory_order_acquire);
                if (auto value = try_receive()) return value;
                if (!shared_->sender_alive.load(std::memory_order_acquire)) return try_receive();
                shared_->signal.wait(seen, std::memory_order_acquire);
            }
        }

        // As receive(), giving up at the timeout (then none, as for a closed channel).
        std::optional<T> receive_for(std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                if (auto value = try_receive()) return value;
                if (!shared_->sender_alive.load(std::memory_order_acquire)) return try_receive();
                if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }

        // True once the sender is gone and nothing is left to receive.
        [[nodiscard]] bool finished() const {
            return !shared_->sender_alive.load(std::memory_order_acquire) &&
                   shared_->head.load(std::memory_order_acquire) ==
                       shared_->tail.load(std::memory_order_acquire);
        }

    private:
        friend class ObservationChannel;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    // A channel holding at most `capacity` values (at least one).
    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto shared = std::make_shared<Shared>(capacity == 0 ? 1 : capacity);
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace bv_gateway_runtime
