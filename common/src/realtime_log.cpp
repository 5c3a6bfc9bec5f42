/*
 * Passes log records between threads without a lock, through a fixed ring whose slots each carry a
 * sequence number. push claims a position and publishes the record by advancing the slot's
 * sequence; pop takes it out and frees the slot for the next lap. A record that finds the ring
 * full is dropped and counted. The relay's thread drains the queue once per period, warns about
 * new drops, and drains a last time when it is stopped.
 */
#include "common/realtime_log.hpp"

#include <algorithm>
#include <cstring>

#include "common/log.hpp"

namespace common::log {

// Slot i starts with sequence i, which marks it as free for the write at position i.
RealtimeLogQueue::RealtimeLogQueue() : slots_(std::make_unique<Slot[]>(kCapacity)) {
    for (std::size_t i = 0; i < kCapacity; ++i)
        slots_[i].sequence.store(i, std::memory_order_relaxed);
}

std::uint8_t RealtimeLogQueue::copy_cut(std::string_view from, char* to, std::size_t room) noexcept {
    const std::size_t size = std::min(from.size(), room);
    std::memcpy(to, from.data(), size);
    // Only shortened text needs its end checked. The size is returned in one byte, so room must
    // not exceed 255.
    return size < from.size() ? cut_at_character(to, size) : static_cast<std::uint8_t>(size);
}

std::uint8_t RealtimeLogQueue::cut_at_character(const char* text, std::size_t size) noexcept {
    // Step back over continuation bytes to the lead byte of the last sequence,
    // and drop that sequence when it does not fit whole.
    std::size_t lead = size;
    // A sequence has at most three continuation bytes, so the walk back stops there.
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80 && size - lead < 3)
        --lead;
    if (lead > 0) {
        const auto byte = static_cast<unsigned char>(text[lead - 1]);
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        // For 61 E2 82 with size 3, the lead byte E2 asks for three bytes but only two are there,
        // so the size becomes 1.
        if (length > 1 && size - (lead - 1) < length) size = lead - 1;
    }
    return static_cast<std::uint8_t>(size);
}

bool RealtimeLogQueue::push(const Record& record) noexcept {
    std::size_t position = write_position_.load(std::memory_order_relaxed);
    while (true) {
        // The mask picks the right slot only while kCapacity is a power of two.
        Slot& slot = slots_[position & (kCapacity - 1)];
        const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
        if (sequence == position) {
            // Relaxed order is enough to claim a position, because the slot's sequence orders the
            // record itself. A failed exchange reloads position for the next try.
            if (write_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                slot.record = record;
                // This store must follow the copy: a reader that sees position + 1 may then read
                // the whole record.
                slot.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        } else if (sequence < position) {
            return drop();  // the slot still holds a record from one lap ago: full
        } else {
            // Another producer has already taken this position, so start again from the current
            // one.
            position = write_position_.load(std::memory_order_relaxed);
        }
    }
}

bool RealtimeLogQueue::pop(Record& record) noexcept {
    std::size_t position = read_position_.load(std::memory_order_relaxed);
    while (true) {
        Slot& slot = slots_[position & (kCapacity - 1)];
        const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
        if (sequence == position + 1) {
            if (read_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                record = slot.record;
                // Frees the slot for the write one lap later: with a capacity of 8, reading
                // position 3 leaves sequence 11.
                slot.sequence.store(position + kCapacity, std::memory_order_release);
                return true;
            }
        } else if (sequence < position + 1) {
            return false;  // empty, or the next record is still being written
        } else {
            position = read_position_.load(std::memory_order_relaxed);
        }
    }
}

bool RealtimeLogQueue::drop() noexcept {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

std::size_t RealtimeLogQueue::drain() {
    std::size_t written = 0;
    Record record;
    while (pop(record)) {
        write(record.level, std::string_view(record.target, record.target_size),
              std::string_view(record.text, record.text_size));
        ++written;
    }
    return written;
}

// Returns the drops since the last call: a total of 5 with 3 reported gives 2. Two callers at once
// could report the same drops twice.
std::uint64_t RealtimeLogQueue::take_unreported_drops() {
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    const std::uint64_t unreported = dropped - reported_drops_;
    reported_drops_ = dropped;
    return unreported;
}

// The thread starts inside the initialiser list, so the members that run() uses must be
// initialised before thread_.
RealtimeLogRelay::RealtimeLogRelay(RealtimeLogQueue& queue, std::chrono::milliseconds period)
    : queue_(queue), period_(period), thread_([this] { run(); }) {}

RealtimeLogRelay::~RealtimeLogRelay() {
    {
        // Setting the flag under the mutex keeps run() from missing the signal between testing the
        // flag and going to sleep.
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_signal_.notify_one();
    thread_.join();
}

void RealtimeLogRelay::run() {
    while (true) {
        drain_once();
        std::unique_lock lock(stop_mutex_);
        // A timeout returns false and leads to the next drain; a stop request ends the wait early.
        if (stop_signal_.wait_for(lock, period_, [this] { return stopping_; })) break;
    }
    // Picks up records pushed since the last periodic drain.
    drain_once();
}

void RealtimeLogRelay::drain_once() {
    queue_.drain();
    if (const std::uint64_t dropped = queue_.take_unreported_drops(); dropped > 0)
        warn("common::log", "{} log lines dropped: the real-time log queue was full", dropped);
}

}  // namespace common::log
