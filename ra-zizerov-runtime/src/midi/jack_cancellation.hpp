#pragma once

// libjack ends a client's threads with an asynchronous cancellation: the
// real-time thread as the client is deactivated, the notice thread as it
// closes. One that lands inside our code ends the process where it meets a
// frame that may not be unwound there (a noexcept function with a call that
// may throw: "terminate called without an active exception"; any frame with
// an object to destroy, between two calls), and one that lands under a lock
// (malloc's, ours) leaves it held. So whatever we give libjack to call runs
// with cancellation held off, and deferred: glibc's cancellation signal may
// already be on its way as the callback begins, and with the asynchronous
// type its handler would act on it whatever the state. A cancellation
// requested meanwhile takes effect as the callback returns, when the
// previous type and state are restored (or at the test right after, for a
// deferred caller), where nothing of ours is left to unwind but the
// callback's own frame: that frame, with what is inlined into it, holds no
// object with a destructor and is not noexcept.
#include <pthread.h>

#include <type_traits>
#include <utility>

namespace bv_gateway_runtime::midi::port_layer::jack_cancellation {

template <class Work>
auto held_off(Work&& work) {
    int previous_type = PTHREAD_CANCEL_DEFERRED;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previous_type);
    int previous_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_state);
    if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
        std::forward<Work>(work)();
        pthread_setcancelstate(previous_state, nullptr);
        pthread_setcanceltype(previous_type, nullptr);
        pthread_testcancel();
    } else {
        const auto result = std::forward<Work>(work)();
        static_assert(std::is_trivially_destructible_v<decltype(result)>);
        pthread_setcancelstate(previous_state, nullptr);
        pthread_setcanceltype(previous_type, nullptr);
        pthread_testcancel();
        return result;
    }
}

}  // namespace bv_gateway_runtime::midi::port_layer::jack_cancellation
