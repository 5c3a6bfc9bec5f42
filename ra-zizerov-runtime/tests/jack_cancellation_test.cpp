#include "midi/jack_cancellation.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace bv_gateway_runtime::midi::port_layer {
namespace {

std::atomic<bool> inside{false};
std::atomic<bool> let_go{false};
std::atomic<bool> ran_on{false};
std::atomic<int> cancel_type{PTHREAD_CANCEL_ASYNCHRONOUS};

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

// A thread as libjack runs one, cancelled asynchronously.
void* bare_callback(void*) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    busy_in_a_noexcept_call();
    return nullptr;
}

void* held_off_callback(void*) {
    pthread_setcanceltype(cancel_type.load(), nullptr);
    jack_cancellation::held_off([] { busy_in_a_noexcept_call(); });
    ran_on.store(true);
    return nullptr;
}

// Cancels a thread running `callback` while it is inside the noexcept call,
// then lets the call end, and waits for the thread to end.
void cancelled_inside(void* (*callback)(void*)) {
    inside.store(false);
    let_go.store(false);
    ran_on.store(false);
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cancelled_inside(bare_callback), testing::KilledBySignal(SIGABRT), "terminate called");
}

// Held off, the cancellation ends the thread as the callback returns, and
// the process lives on, whichever cancellation type the thread has.
TEST(JackCancellation, ACallbackCancelledInsideANoexceptCallEndsItsThreadAsItReturns) {
    for (const int type : {PTHREAD_CANCEL_ASYNCHRONOUS, PTHREAD_CANCEL_DEFERRED}) {
        SCOPED_TRACE(type == PTHREAD_CANCEL_ASYNCHRONOUS ? "asynchronous" : "deferred");
        cancel_type.store(type);
        cancelled_inside(held_off_callback);
        EXPECT_FALSE(ran_on.load()) << "the cancellation was lost";
    }
    EXPECT_EQ(jack_cancellation::held_off([] { return 7; }), 7);
}

// glibc's cancellation signal, which pthread_cancel sends a thread that has
// asynchronous cancellation on.
constexpr int kCancelSignal = 32;
std::atomic<bool> blocked{false};
std::atomic<bool> sent{false};
std::atomic<bool> unwound_inside{false};

void cancel_signal(int how) {
    unsigned long mask = 1UL << (kCancelSignal - 1);
    syscall(SYS_rt_sigprocmask, how, &mask, nullptr, sizeof mask);
}

void* callback_with_the_signal_on_its_way(void*) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    cancel_signal(SIG_BLOCK);
    blocked.store(true);
    while (!sent.load())
        std::this_thread::yield();
    jack_cancellation::held_off([] {
        unwound_inside.store(true);
        cancel_signal(SIG_UNBLOCK);  // the signal sent before the callback began arrives here
        unwound_inside.store(false);
    });
    ran_on.store(true);
    return nullptr;
}

// A cancellation whose signal was sent just before the callback began, and
// arrives inside it, also waits for the callback to return.
TEST(JackCancellation, ACancellationAlreadyOnItsWayWaitsForTheCallbackToReturn) {
    blocked.store(false);
    sent.store(false);
    ran_on.store(false);
    unwound_inside.store(false);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, callback_with_the_signal_on_its_way, nullptr), 0);
    while (!blocked.load())
        std::this_thread::yield();
    pthread_cancel(thread);
    sent.store(true);
    pthread_join(thread, nullptr);
    EXPECT_FALSE(unwound_inside.load()) << "cancelled inside the callback";
    EXPECT_FALSE(ran_on.load()) << "the cancellation was lost";
}

}  // namespace
}  // namespace bv_gateway_runtime::midi::port_layer
