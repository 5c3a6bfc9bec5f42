#pragma once

// Replaces the global allocation functions of a test program with counting
// ones, for tests that prove a path never allocates. The count only runs
// inside allocations_during, on the calling thread. The replacements serve the
// whole program, so every form is replaced (sanitizer builds check that the
// forms pair up), and this header must be included by exactly one source file
// of a test program.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace rz_testing {
namespace detail {

inline thread_local bool counting = false;
inline thread_local std::size_t allocations = 0;

inline void* counted_allocation(std::size_t size) noexcept {
    if (counting) ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}

// Kept out of line: seen inlined into a delete expression, free() would look
// to the compiler like a mismatched deallocation.
[[gnu::noinline]] inline void release(void* p) noexcept {
    std::free(p);
}

}  // namespace detail

// The number of allocations f makes on this thread.
template <class F>
std::size_t allocations_during(F&& f) {
    detail::allocations = 0;
    detail::counting = true;
    f();
    detail::counting = false;
    return detail::allocations;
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
