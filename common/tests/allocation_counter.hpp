#pragma once

// Replaces the global allocation functions of a test program with counting
// ones, for tests that prove a path never allocates. The count only runs
// inside allocations_during, on the calling thread. The replacements serve the
// whole program, so every form is replaced (sanitizer builds check that the
// forms pair up), and this header must be included by exactly one source file
// of a test program. Every thread of the program passes through them (also
// while it starts or ends, where its thread-local storage may be another
// thread's old one), so their state is plain atomics, never thread-local.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace rz_testing {
namespace detail {

inline std::atomic<bool> counting{false};
inline std::atomic<pthread_t> counted_thread{};
inline std::atomic<std::size_t> allocations{0};

inline void* counted_allocation(std::size_t size) noexcept {
    if (counting.load(std::memory_order_relaxed) &&
        pthread_equal(counted_thread.load(std::memory_order_relaxed), pthread_self()) != 0) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(size == 0 ? 1 : size);
}

// Kept out of line: seen inlined into a delete expression, free() would look
// to the compiler like a mismatched deallocation.
[[gnu::noinline]] inline void release(void* p) noexcept {
    std::free(p);
}

}  // namespace detail

// The number of allocations f makes on this thread. One caller at a time.
template <class F>
std::size_t allocations_during(F&& f) {
    detail::allocations.store(0, std::memory_order_relaxed);
    detail::counted_thread.store(pthread_self(), std::memory_order_relaxed);
    detail::counting.store(true, std::memory_order_seq_cst);
    f();
    detail::counting.store(false, std::memory_order_seq_cst);
    return detail::allocations.load(std::memory_order_relaxed);
}

}  // namespace rz_testing

void* operator new(std::size_t size) {
    if (void* p = rz_testing::detail::counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = rz_testing::detail::counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return rz_testing::detail::counted_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return rz_testing::detail::counted_allocation(size);
}
void operator delete(void* p) noexcept {
    rz_testing::detail::release(p);
}
void operator delete[](void* p) noexcept {
    rz_testing::detail::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    rz_testing::detail::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    rz_testing::detail::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    rz_testing::detail::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    rz_testing::detail::release(p);
}
