#include "midi/jack_cancellation.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bv_gateway_runtime::midi::port_layer {
namespace {

std::atomic<bool> inside{false};
std::atomic<bool> let_go{false};

__attribute__((noinline)) void wait_to_be_let_go() {
    inside.store(true);
    while (!let_go.load())
        std::this_thread::yield();
}
// Called through a pointer, so that the compiler cannot know it throws nothing.
void (*volatile work_that_may_throw)() = &wait_to_be_let_go;

// Where a callback may be when libjack cancels its thread: in a noexcept
// function, inside a call that may throw (a std::function's, a virtual one).
void busy_in_a_noexcept_call() noexcept {
    work_that_may_throw();
}

// A thread as libjack runs one: cancelled asynchronously.
void* bare_callback(void*) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    busy_in_a_noexcept_call();
    return nullptr;
}

std::atomic<bool> ran_on{false};

void* held_off_callback(void*) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    jack_cancellation::held_off([] { busy_in_a_noexcept_call(); });
    ran_on.store(true);
    return nullptr;
}

// Cancels a thread running `callback` while it is inside the noexcept call,
// then lets the call end, and waits for the thread to end.
void cancelled_inside(void* (*callback)(void*)) {
    inside.store(false);
    let_go.store(false);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, callback, nullptr), 0);
    while (!inside.load())
        std::this_thread::yield();
    pthread_cancel(thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    let_go.store(true);
    pthread_join(thread, nullptr);
}

// What the process's JACK callbacks are guarded against: the cancellation
// unwinding through a noexcept frame ends the process.
TEST(JackCancellationDeathTest, ACallbackCancelledInsideANoexceptCallEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow an asynchronous cancellation";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cancelled_inside(bare_callback), testing::KilledBySignal(SIGABRT), "terminate called");
}

// Held off, the cancellation ends the thread as the callback returns, and
// the process lives on.
TEST(JackCancellation, ACallbackCancelledInsideANoexceptCallEndsItsThreadAsItReturns) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow an asynchronous cancellation";
#endif
    ran_on.store(false);
    cancelled_inside(held_off_callback);
    EXPECT_FALSE(ran_on.load()) << "the cancellation was lost";
    EXPECT_EQ(jack_cancellation::held_off([] { return 7; }), 7);
}

}  // namespace
}  // namespace bv_gateway_runtime::midi::port_layer
