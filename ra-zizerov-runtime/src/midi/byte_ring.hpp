#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bv_gateway_runtime::midi::port_layer {

// A lock-free single-producer, single-consumer ring of bytes between a
// real-time cycle and an ordinary thread; neither side ever waits or
// allocates. Records are written whole or not at all.
class ByteRing {
public:
    explicit ByteRing(std::size_t capacity) : bytes_(capacity) {}

    // Producer: writes both parts as one record; false when they do not fit.
    bool write(const void* head, std::size_t head_size, const void* body, std::size_t body_size) {
        const auto tail = tail_.load(std::memory_order_relaxed);
        const auto used = tail - head_.load(std::memory_order_acquire);
        if (bytes_.size() - used < head_size + body_size) return false;
        copy_in(tail, head, head_size);
        copy_in(tail + head_size, body, body_size);
        tail_.store(tail + head_size + body_size, std::memory_order_release);
        return true;
    }

    // Consumer: bytes ready to read.
    [[nodiscard]] std::size_t readable() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
    }
    // Consumer: copies the next `size` bytes without taking them (the caller checked readable()).
    void peek(void* out, std::size_t size) const {
        copy_out(head_.load(std::memory_order_relaxed), out, size);
    }
    // Consumer: takes `size` bytes, copying them out when `out` is given.
    void read(void* out, std::size_t size) {
        const auto head = head_.load(std::memory_order_relaxed);
        if (out) copy_out(head, out, size);
        head_.store(head + size, std::memory_order_release);
    }

private:
    void copy_in(std::uint64_t at, const void* from, std::size_t size) {
        const auto* source = static_cast<const std::uint8_t*>(from);
        for (std::size_t i = 0; i < size; ++i)
            bytes_[(at + i) % bytes_.size()] = source[i];
    }
    void copy_out(std::uint64_t at, void* to, std::size_t size) const {
        auto* target = static_cast<std::uint8_t*>(to);
        for (std::size_t i = 0; i < size; ++i)
            target[i] = bytes_[(at + i) % bytes_.size()];
    }

    std::vector<std::uint8_t> bytes_;
    std::atomic<std::uint64_t> head_{0};  // total bytes read
    std::atomic<std::uint64_t> tail_{0};  // total bytes written
};

}  // namespace bv_gateway_runtime::midi::port_layer
