/*
 * Drives one WebSocket connection on its strand: opening it within a deadline, queueing incoming
 * messages and running ping rounds over it. Waiting is built on a single timer, wake_, and a wait
 * can end before its deadline, so the waiting loops test their condition again each time. Messages
 * carry the T4 taken before they were queued, which keeps time spent in the inbox out of the
 * measurement. The reader starts only once opening has succeeded.
 */
#include "transport/ws_link.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bvtime_protocol/ping.hpp"
#include "bvtime_sync/platform.hpp"

namespace bvtime_sync::transport {

namespace {

// Messages kept while no burst is waiting (they are discarded as stale when
// the next burst starts); more are dropped as they arrive.
constexpr std::size_t kInboxLimit = 1024;

}  // namespace

std::int64_t realtime_ns() {
    return platform::system_time_source()->realtime_ns();
}

void WsLink::deliver(Incoming message) {
    if (inbox_.size() < kInboxLimit) inbox_.push_back(std::move(message));
    // Wakes the waiter even when the message was dropped.
    notify();
}

asio::awaitable<void> WsLink::wait_until(SteadyClock::time_point deadline) {
    // Moving the timer's expiry cancels a wait already pending on it, so only one coroutine may
    // wait at a time.
    wake_.expires_at(deadline);
    waiting_ = true;
    // The error code doesn't matter: early wake and expiry look alike to the caller. Cancellation
    // is read from the coroutine state instead, and thrown.
    auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    waiting_ = false;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> WsLink::send_bounded(std::span<const std::uint8_t> bytes,
                                           SteadyClock::time_point deadline) {
    // Identifies this write for the guard below. If the timer of write 4 expires just as that
    // write ends and write 5 has begun, 4 no longer equals writes_started_ and the link stays
    // open.
    const std::uint64_t sequence = ++writes_started_;
    write_in_flight_ = true;
    asio::steady_timer guard(strand_);
    guard.expires_at(deadline);
    // Holds the link alive until the handler has run. When the write ends first, the timer's
    // destruction cancels the wait and ec is set.
    guard.async_wait([self = shared_from_this(), sequence](boost::system::error_code ec) {
        if (!ec && self->write_in_flight_ && self->writes_started_ == sequence) self->shut();
    });
    const auto ec = co_await write_message(bytes);
    write_in_flight_ = false;
    co_return !ec;
}

asio::awaitable<OpenOutcome> WsLink::open(std::shared_ptr<WsLink> self, SteadyClock::time_point deadline) {
    // Closes what was opened when the deadline passes or the caller is
    // cancelled; the steps then end on their own.
    struct ShutUnlessOpened {
        std::shared_ptr<WsLink> link;
        bool opened = false;
        ~ShutUnlessOpened() {
            if (!opened) link->shut();
        }
    } guard{self};

    // The steps run as a separate coroutine, so this one is free to watch the deadline.
    auto steps = self->run_open_steps();
    asio::co_spawn(self->strand_, std::move(steps), [self](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            // An exception thrown by the steps is passed on as a failed opening, with its text.
            self->finish_open(common::Error(e.what()));
        }
    });

    while (!self->open_outcome_ && SteadyClock::now() < deadline)
        co_await self->wait_until(deadline);

    OpenOutcome outcome;
    if (!self->open_outcome_) {
        outcome.failure = "connect timeout";
    } else if (!*self->open_outcome_) {
        outcome.failure = self->open_outcome_->error().one_line();
    } else {
        outcome.opened = true;
        // Keeps the guard from shutting the link when this frame ends.
        guard.opened = true;
        self->start_reader();
    }
    co_return outcome;
}

asio::awaitable<PingRoundResult> WsLink::ping_round(std::shared_ptr<WsLink> self, std::uint64_t count,
                                                    std::chrono::nanoseconds timeout) {
    PingRoundResult result;
    // Replies to earlier bursts that came in since; nothing of them counts.
    self->inbox_.clear();

    std::vector<std::int64_t> outstanding;
    const auto send_deadline = deadline_after(timeout);
    for (std::uint64_t sent = 0; sent < count; ++sent) {
        // Pings not yet attempted fail together once the link has closed or the sending time is
        // used up.
        if (self->closed_ || SteadyClock::now() >= send_deadline) {
            result.failed += count - sent;
            break;
        }
        const std::int64_t t1 = realtime_ns();
        const bvtime_protocol::Request request = bvtime_protocol::encode_request(t1);
        const bool written = co_await self->send_bounded(request, send_deadline);
        if (written) {
            outstanding.push_back(t1);
        } else {
            ++result.failed;
        }
    }

    // Counted anew after the sends, so with a timeout of one second a round can take about two:
    // one to send and one to wait.
    const auto deadline = deadline_after(timeout);
    while (!outstanding.empty()) {
        // The inbox is emptied before ended_ is looked at, so replies that arrived ahead of the
        // end still count.
        if (!self->inbox_.empty()) {
            Incoming message = std::move(self->inbox_.front());
            self->inbox_.pop_front();
            if (!message.binary) {
                ++result.failed;
                continue;
            }
            const auto reply = bvtime_protocol::decode_response(message.bytes);
            if (!reply) {
                ++result.failed;
                continue;
            }
            const auto match = std::find(outstanding.begin(), outstanding.end(), reply->t1_echo);
            if (match == outstanding.end()) continue;  // a duplicate or a reply to an earlier burst
            // Removes a single entry, so two pings with an equal T1 need two replies.
            outstanding.erase(match);
            result.exchanges.push_back(RawExchange::from_reply(*reply, message.t4));
            continue;
        }
        if (self->ended_) {
            // The reader has ended and the inbox is empty, so the remaining pings can't be
            // answered and fail without waiting for the deadline.
            result.failed += outstanding.size();
            break;
        }
        if (SteadyClock::now() >= deadline) {
            result.timed_out += outstanding.size();
            break;
        }
        co_await self->wait_until(deadline);
    }
    result.closed = self->closed_ || self->ended_;
    co_return result;
}

}  // namespace bvtime_sync::transport
