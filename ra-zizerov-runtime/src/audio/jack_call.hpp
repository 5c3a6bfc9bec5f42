#pragma once

// The audio host's JACK calls: each runs on the JACK lifecycle thread, where
// it never meets a client of the process being opened or closed, and hands
// its value back to a caller that waits a bounded time.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"

namespace bv_gateway_runtime::audio::jack_call {

// A value handed from the lifecycle thread to a waiter that may have given up.
template <class Value>
class Handover {
public:
    // False when nobody waits for the value any more; it stays with the giver.
    bool give(Value& value) {
        const std::lock_guard lock(mutex_);
        if (abandoned_) return false;
        value_ = std::move(value);
        return true;
    }
    std::optional<Value> take_or_abandon() {
        const std::lock_guard lock(mutex_);
        if (!value_) abandoned_ = true;
        return std::move(value_);
    }

private:
    std::mutex mutex_;  // a leaf, held to hand the value over
    std::optional<Value> value_;
    bool abandoned_ = false;
};

// Runs `call` on the lifecycle thread and waits at most `limit` for its
// value; none when it was left behind. A call left behind runs to its end
// all the same (it must own what it touches), and its value then goes to
// `unclaimed` on the lifecycle thread, to undo what it did.
template <class Value>
std::optional<Value> run(std::function<Value()> call, std::chrono::milliseconds limit,
                         std::function<void(Value&)> unclaimed = {}) {
    auto handover = std::make_shared<Handover<Value>>();
    midi::jack_lifecycle::run(
        [handover, call = std::move(call), unclaimed = std::move(unclaimed)] {
            Value value = call();
            if (!handover->give(value) && unclaimed) unclaimed(value);
        },
        limit);
    return handover->take_or_abandon();
}

}  // namespace bv_gateway_runtime::audio::jack_call
