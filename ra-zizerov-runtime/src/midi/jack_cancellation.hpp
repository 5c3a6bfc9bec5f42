#pragma once

// libjack ends a client's threads with an asynchronous cancellation: the
// real-time thread as the client is deactivated, the notice thread as it
// closes. A cancellation that lands inside our callback unwinds through it,
// and one that meets a noexcept frame on the way (a destructor, a mutex's
// unlock, a condition variable's notify) ends the process ("terminate called
// without an active exception"). So each callback runs with cancellation
// held off; one requested meanwhile takes effect as the callback returns,
// when cancellation is let in again (or at the test right after, should the
// thread's cancellation type not act on it there), where nothing of ours is
// left to unwind but the callback's own frame (which therefore holds no
// object with a destructor and is not noexcept).
#include <pthread.h>

#include <type_traits>
#include <utility>

namespace bv_gateway_runtime::midi::port_layer::jack_cancellation {

template <class Work>
auto held_off(Work&& work) {
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
        std::forward<Work>(work)();
        pthread_setcancelstate(previous, nullptr);
        pthread_testcancel();
    } else {
        const auto result = std::forward<Work>(work)();
        static_assert(std::is_trivially_destructible_v<decltype(result)>);
        pthread_setcancelstate(previous, nullptr);
        pthread_testcancel();
        return result;
    }
}

}  // namespace bv_gateway_runtime::midi::port_layer::jack_cancellation
