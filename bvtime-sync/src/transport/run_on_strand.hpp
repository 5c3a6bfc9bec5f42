#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bvtime_sync::transport {

namespace run_on_strand_detail {

// The signal that carries the caller's cancellation to the work. Both the
// work and every cancellation on its way to the strand hold it, and `ended`
// (set and read on the strand only) turns away one that arrives after the
// work has returned.
struct Relay {
    boost::asio::cancellation_signal signal;
    bool ended = false;
};

template <class T>
boost::asio::awaitable<T> until_ended(std::shared_ptr<Relay> relay, boost::asio::awaitable<T> work) {
    struct MarkEnded {
        Relay& relay;
        ~MarkEnded() { relay.ended = true; }
    } mark{*relay};
    co_return co_await std::move(work);
}

}  // namespace run_on_strand_detail

// Runs `work` on `strand` and waits for it on the caller's executor; a
// cancellation of the caller reaches the work on the strand.
//
// Not `co_await co_spawn(strand, work, use_awaitable)`: that queues the
// cancellation on the strand with a pointer into the caller's cancellation
// slot, which the caller frees as soon as it resumes, so a cancellation that
// meets work just ending runs on freed memory. Here the queued cancellation
// owns the signal it is emitted on.
template <class T>
boost::asio::awaitable<T> run_on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    using run_on_strand_detail::Relay;
    auto relay = std::make_shared<Relay>();
    // Cleared by the caller's frame when it resumes from the wait below.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    if (caller.is_connected()) {
        caller.assign([relay, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [relay, type] {
                if (!relay->ended) relay->signal.emit(type);
            });
        });
    }
    co_return co_await asio::co_spawn(strand, run_on_strand_detail::until_ended(relay, std::move(work)),
                                      asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
}

}  // namespace bvtime_sync::transport
