#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime::web {

// The server's connection slots: a connection holds one while it is served.
// When all are held, a newcomer takes the slot of the holder that has made no
// progress for longest (a slow or idle client waiting for a request header,
// or a request body that has fallen furthest behind), which is cut off, so
// that clients that never finish a request cannot keep the page unreachable.
// When every holder is busy with a request, the newcomer gets none.
class ConnectionSlots {
public:
    using Clock = std::chrono::steady_clock;
    class Slot;

    explicit ConnectionSlots(std::size_t capacity);

    // A slot for a new connection whose stream runs on `strand`, or none.
    // The new slot counts as waiting for its first request header.
    [[nodiscard]] std::shared_ptr<Slot> admit(boost::asio::any_io_executor strand);

    // The connection waits for a request header from now on, or goes on
    // waiting if it already was. False when the slot was taken away while the
    // connection could not be cut off (it was not reading then).
    [[nodiscard]] bool await_header(Slot& slot);
    // The connection reads a request body that counts as having made no
    // progress since `stalled_since`. False when the slot was taken away.
    [[nodiscard]] bool reading_body(Slot& slot, Clock::time_point stalled_since);
    // The connection has what it needs and is busy with its request. False
    // when the slot was taken away in the meantime.
    [[nodiscard]] bool busy(Slot& slot);
    // The connection has ended; its slot is free (unless it was taken away).
    void release(Slot& slot);

private:
    std::size_t capacity_;
    common::LabelledMutex<std::vector<std::shared_ptr<Slot>>> holders_{"web connections lock"};
};

class ConnectionSlots::Slot {
public:
    explicit Slot(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    // Only on the connection's strand: the stream whose read an eviction
    // cancels, and whether such a read (of a header or a body) is under way.
    void attach(boost::beast::tcp_stream* stream) { stream_ = stream; }
    void reading(bool reading) { reading_ = reading; }
    // Only on the connection's strand: ends the read under way, if any.
    void cancel_read() {
        if (!stream_ || !reading_) return;
        boost::system::error_code ignored;
        stream_->socket().cancel(ignored);
    }

private:
    friend class ConnectionSlots;
    boost::asio::any_io_executor strand_;
    // Guarded by the slots' lock: since when the connection has made no
    // progress (none: busy with a request, not to be cut off), and whether
    // the slot was taken away.
    std::optional<Clock::time_point> stalled_since_;
    bool evicted_ = false;
    // Strand only.
    boost::beast::tcp_stream* stream_ = nullptr;
    bool reading_ = false;
};

}  // namespace bv_gateway_runtime::web
