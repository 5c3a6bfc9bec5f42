#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime::web {

// The server's connection slots: a connection holds one while it is served.
// When all are held, a newcomer takes the slot of the holder that has waited
// longest for a request header (a slow or idle client, which is cut off), so
// that clients that never finish a header cannot keep the page unreachable.
// When every holder is busy with a request, the newcomer gets none.
class ConnectionSlots {
public:
    class Slot;

    explicit ConnectionSlots(std::size_t capacity);

    // A slot for a new connection whose stream runs on `strand`, or none.
    // The new slot counts as waiting for its first request header.
    [[nodiscard]] std::shared_ptr<Slot> admit(boost::asio::any_io_executor strand);

    // The connection waits for a request header from now on, or goes on
    // waiting if it already was. False when the slot was taken away while the
    // connection could not be cut off (it was not reading a header then).
    [[nodiscard]] bool await_header(Slot& slot);
    // The connection has a whole header and is busy with its request. False
    // when the slot was taken away in the meantime.
    [[nodiscard]] bool header_read(Slot& slot);
    // The connection has ended; its slot is free (unless it was taken away).
    void release(Slot& slot);

private:
    struct Holders {
        std::vector<std::shared_ptr<Slot>> slots;
        std::uint64_t next_wait = 1;
    };
    std::size_t capacity_;
    common::LabelledMutex<Holders> holders_{"web connections lock"};
};

class ConnectionSlots::Slot {
public:
    explicit Slot(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    // Only on the connection's strand: the stream whose header read an
    // eviction cancels, and whether such a read is under way.
    void attach(boost::beast::tcp_stream* stream) { stream_ = stream; }
    void reading_header(bool reading) { reading_header_ = reading; }

private:
    friend class ConnectionSlots;
    boost::asio::any_io_executor strand_;
    // Guarded by the slots' lock: when the current header wait began (in the
    // slots' own count; 0: not waiting), and whether the slot was taken away.
    std::uint64_t waiting_since_ = 0;
    bool evicted_ = false;
    // Strand only.
    boost::beast::tcp_stream* stream_ = nullptr;
    bool reading_header_ = false;
};

}  // namespace bv_gateway_runtime::web
