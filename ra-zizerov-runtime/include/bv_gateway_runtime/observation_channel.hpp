#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/lockfree/spsc_queue.hpp>

#include "bv_gateway_runtime/hearing.hpp"

namespace bv_gateway_runtime {

// A bounded channel from one input's platform thread (a MIDI port callback,
// an audio callback) to its consumer. There is exactly one sender, and it
// only ever tries: it never blocks, never takes a lock and, for trivially
// copyable values, never allocates. A value that finds the channel holding
// `capacity` values, or its receiver gone, is refused. The receiver sees the
// channel closed once the sender is gone and nothing is left to read.
template <class T>
class ObservationChannel {
    // The ring copy-constructs what it is given; a slot hands its value over
    // instead, so a value that owns memory is moved in, never duplicated.
    struct Slot {
        explicit Slot(T&& v) noexcept(std::is_nothrow_move_constructible_v<T>) : value(std::move(v)) {}
        Slot(const Slot& other) noexcept(std::is_nothrow_move_constructible_v<T>)
            : value(std::move(other.value)) {}
        Slot& operator=(const Slot&) = delete;
        mutable T value;
    };

    struct Shared {
        explicit Shared(std::size_t capacity) : ring(capacity) {}
        boost::lockfree::spsc_queue<Slot> ring;
        // Bumped after every send and when the sender goes, for a waiting receiver.
        std::atomic<std::uint32_t> signal{0};
        std::atomic<bool> sender_alive{true};
        std::atomic<bool> receiver_alive{true};
        HearingBoard hearing;
    };

public:
    // Move-only: the ring underneath admits a single producer.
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

        // False when the value was refused: the channel is full, its receiver
        // is gone, or this sender was moved from.
        bool try_send(T value) noexcept(std::is_nothrow_move_constructible_v<T>) {
            if (!shared_) return false;
            auto& s = *shared_;
            if (!s.receiver_alive.load(std::memory_order_acquire)) return false;
            if (!s.ring.push(Slot(std::move(value)))) return false;
            s.signal.fetch_add(1, std::memory_order_release);
            s.signal.notify_one();
            return true;
        }

        // Everything the source sent before `through_ms` has been offered
        // (after the values it concerns); the sender looked at `looked_ms`.
        void heard_through(double through_ms, double looked_ms) noexcept {
            if (shared_) shared_->hearing.heard_through(through_ms, looked_ms);
        }
        // The sender did not look at its source from `from_ms` to `to_ms`.
        void unvouched() noexcept {
            if (shared_) shared_->hearing.unvouched();
        }
        void unheard(double from_ms, double to_ms) noexcept {
            if (shared_) shared_->hearing.unheard(from_ms, to_ms);
        }
        // The record itself, for a thread other than the sender's that may
        // vouch for how far the source was heard (heard_through only).
        [[nodiscard]] std::shared_ptr<HearingBoard> hearing_board() const {
            if (!shared_) return nullptr;
            return std::shared_ptr<HearingBoard>(shared_, &shared_->hearing);
        }

    private:
        friend class ObservationChannel;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        void close() noexcept {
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
        Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                close();
                shared_ = std::move(other.shared_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // The next value without waiting; none when the channel is empty.
        [[nodiscard]] std::optional<T> try_receive() {
            std::optional<T> value;
            if (shared_)
                shared_->ring.consume_one([&value](Slot& slot) { value.emplace(std::move(slot.value)); });
            return value;
        }

        // Waits for the next value; none once the channel is closed.
        [[nodiscard]] std::optional<T> receive() {
            if (!shared_) return std::nullopt;
            for (;;) {
                const auto seen = shared_->signal.load(std::memory_order_acquire);
                if (auto value = try_receive()) return value;
                if (!shared_->sender_alive.load(std::memory_order_acquire)) return try_receive();
                shared_->signal.wait(seen, std::memory_order_acquire);
            }
        }

        // As receive(), giving up at the timeout (then none, as for a closed channel).
        [[nodiscard]] std::optional<T> receive_for(std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                if (auto value = try_receive()) return value;
                if (closed() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }

        // How far the sender has heard its source. Read it before taking
        // the values waiting.
        [[nodiscard]] Hearing hearing() const {
            if (!shared_) return {};
            return shared_->hearing.read();
        }

        // Values waiting to be received.
        [[nodiscard]] std::size_t waiting() const { return shared_ ? shared_->ring.read_available() : 0; }

        // True once the sender is gone and nothing is left to receive.
        [[nodiscard]] bool closed() const {
            if (!shared_) return true;
            // The sender's last value is published before it marks itself
            // gone, so the ring is looked at only after that mark.
            return !shared_->sender_alive.load(std::memory_order_acquire) &&
                   shared_->ring.read_available() == 0;
        }

    private:
        friend class ObservationChannel;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        void close() noexcept {
            if (shared_) shared_->receiver_alive.store(false, std::memory_order_release);
            shared_.reset();
        }
        std::shared_ptr<Shared> shared_;
    };

    // A channel holding at most `capacity` values (at least one).
    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto shared = std::make_shared<Shared>(capacity == 0 ? 1 : capacity);
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace bv_gateway_runtime
