#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "bvtime_sync/transport/round.hpp"
#include "common/result.hpp"
#include "transport/ws_url.hpp"

namespace bvtime_sync::transport {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using SteadyClock = std::chrono::steady_clock;

// The realtime clock in ns since the Unix epoch, as pings carry it.
std::int64_t realtime_ns();

// now + limit, held at the clock's end for a limit too large to add.
template <class Rep, class Period>
SteadyClock::time_point deadline_after(std::chrono::duration<Rep, Period> limit) {
    using Limit = std::chrono::duration<Rep, Period>;
    const auto now = SteadyClock::now();
    if (limit <= Limit::zero()) return now;
    if (limit >= std::chrono::duration_cast<Limit>(SteadyClock::time_point::max() - now))
        return SteadyClock::time_point::max();
    return now + std::chrono::duration_cast<SteadyClock::duration>(limit);
}

struct Incoming {
    bool binary = false;  // a binary message; anything else is a text message or a control frame
    std::vector<std::uint8_t> bytes;
    std::int64_t t4 = 0;  // the realtime clock when the read returned
};

struct OpenOutcome {
    bool opened = false;
    std::string failure;
};

// The connection state shared by the reader task, the ping bursts and the
// connect procedure. Everything runs on the strand, so nothing here is locked.
class WsLink : public std::enable_shared_from_this<WsLink> {
public:
    explicit WsLink(Strand strand) : strand_(std::move(strand)), wake_(strand_) {}
    virtual ~WsLink() = default;
    WsLink(const WsLink&) = delete;
    WsLink& operator=(const WsLink&) = delete;

    [[nodiscard]] const Strand& strand() const { return strand_; }

    // Closes the socket: operations in flight end with an error, the reader
    // ends, later sends fail at once.
    void shut() {
        closed_ = true;
        close_io();
        notify();
    }

    static asio::awaitable<OpenOutcome> open(std::shared_ptr<WsLink> self, SteadyClock::time_point deadline);
    static asio::awaitable<PingRoundResult> ping_round(std::shared_ptr<WsLink> self, std::uint64_t count,
                                                       std::chrono::nanoseconds timeout);

protected:
    // Resolution, connection, TLS and the upgrade; ends with finish_open.
    virtual asio::awaitable<void> run_open_steps() = 0;
    virtual void start_reader() = 0;
    virtual asio::awaitable<boost::system::error_code> write_message(std::span<const std::uint8_t> bytes) = 0;
    virtual void close_io() = 0;

    // Keeps a message for the burst; drops it when too many wait.
    void deliver(Incoming message);

    void end_of_stream() {
        ended_ = true;
        notify();
    }

    void notify() {
        if (waiting_) wake_.cancel();
    }

    // The outcome of the open steps; the first one given counts.
    void finish_open(common::Status outcome) {
        if (!open_outcome_) open_outcome_.emplace(std::move(outcome));
        notify();
    }

    [[nodiscard]] bool closed() const { return closed_; }

private:
    // Waits until notify() or the deadline. A cancelled caller ends here with
    // operation_aborted.
    asio::awaitable<void> wait_until(SteadyClock::time_point deadline);
    // A send still in flight at the deadline closes the connection: the
    // stream cannot be used after a message was cut off.
    asio::awaitable<bool> send_bounded(std::span<const std::uint8_t> bytes, SteadyClock::time_point deadline);

    Strand strand_;
    asio::steady_timer wake_;
    bool waiting_ = false;
    std::deque<Incoming> inbox_;
    bool ended_ = false;
    bool closed_ = false;
    bool write_in_flight_ = false;
    std::uint64_t writes_started_ = 0;
    std::optional<common::Status> open_outcome_;
};

// A link for a ws URL, or for a wss URL over `tls`; not open yet.
std::shared_ptr<WsLink> make_ws_link(const Strand& strand, WsUrl url,
                                     std::shared_ptr<asio::ssl::context> tls);

}  // namespace bvtime_sync::transport
