#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bvtime_sync/sync/environment.hpp"

namespace bvtime_sync::sync_detail {

// Connection attempts running side by side on the caller's executor (which
// must not run two handlers at once), each tagged with a position. The owner
// takes the finished ones one at a time; dropping the set cancels every
// attempt still running, and a connection that arrives afterwards is closed.
class AttemptSet {
public:
    struct Finished {
        std::size_t tag = 0;
        std::optional<ConnectOutcome> outcome;  // none only if the attempt threw
    };

    explicit AttemptSet(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {}
    AttemptSet(const AttemptSet&) = delete;
    AttemptSet& operator=(const AttemptSet&) = delete;
    ~AttemptSet() {
        state_->abandoned = true;
        for (auto& signal : state_->signals)
            signal->emit(boost::asio::cancellation_type::terminal);
    }

    void start(std::size_t tag, boost::asio::awaitable<ConnectOutcome> attempt) {
        auto& signal = *state_->signals.emplace_back(std::make_unique<boost::asio::cancellation_signal>());
        ++state_->running;
        boost::asio::co_spawn(
            state_->executor, hold(std::move(attempt)),
            boost::asio::bind_cancellation_slot(
                signal.slot(),
                [state = state_, tag](std::exception_ptr, std::optional<ConnectOutcome> outcome) {
                    --state->running;
                    if (state->abandoned) return;
                    state->finished.push_back(Finished{tag, std::move(outcome)});
                    state->wake.cancel();
                }));
    }

    // Started and not yet taken.
    [[nodiscard]] std::size_t in_flight() const { return state_->running + state_->finished.size(); }

    // The next finished attempt (the lowest tag among those finished at
    // once); none when `timer` ran out first or nothing is in flight.
    boost::asio::awaitable<std::optional<Finished>> next(EngineEnvironment& env,
                                                         std::optional<std::chrono::nanoseconds> timer) {
        using namespace boost::asio::experimental::awaitable_operators;
        for (;;) {
            if (auto taken = take()) co_return taken;
            if (state_->running == 0) co_return std::nullopt;
            if (!timer) {
                co_await wait_for_wake();
                continue;
            }
            auto woken = wait_for_wake();
            auto slept = env.sleep(*timer);
            auto first = co_await (std::move(woken) || std::move(slept));
            if (first.index() == 1) {
                // An attempt finishing in the same turn is still looked at first.
                co_return take();
            }
        }
    }

private:
    struct State {
        explicit State(boost::asio::any_io_executor ex) : executor(ex), wake(ex) {}
        boost::asio::any_io_executor executor;
        boost::asio::steady_timer wake;
        std::deque<std::unique_ptr<boost::asio::cancellation_signal>> signals;
        std::deque<Finished> finished;
        std::size_t running = 0;
        bool abandoned = false;
    };

    static boost::asio::awaitable<std::optional<ConnectOutcome>> hold(
        boost::asio::awaitable<ConnectOutcome> attempt) {
        co_return co_await std::move(attempt);
    }

    boost::asio::awaitable<void> wait_for_wake() {
        state_->wake.expires_at(boost::asio::steady_timer::time_point::max());
        co_await state_->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    std::optional<Finished> take() {
        auto& finished = state_->finished;
        if (finished.empty()) return std::nullopt;
        auto lowest = finished.begin();
        for (auto it = finished.begin(); it != finished.end(); ++it)
            if (it->tag < lowest->tag) lowest = it;
        Finished taken = std::move(*lowest);
        finished.erase(lowest);
        return taken;
    }

    std::shared_ptr<State> state_;
};

}  // namespace bvtime_sync::sync_detail
