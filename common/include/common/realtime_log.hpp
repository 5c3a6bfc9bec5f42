#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <spdlog/common.h>

namespace common::log {

// Log lines from threads that must never block or allocate (audio and MIDI
// callbacks): post() formats into a fixed record and hands it to a bounded
// queue of preallocated slots; when the queue is full the line is dropped and
// counted. A RealtimeLogRelay drains the queue into common::log::write.
//
// The queue is the bounded multi-producer ring with a sequence number per
// slot (D. Vyukov's): a producer claims a slot with one compare-and-swap on
// the write position and publishes it with a release store of the slot's
// sequence, so no producer ever waits for another. Boost.Lockfree's queue
// would serve, but its free list reads node links while other threads
// write them, which ThreadSanitizer rightly reports.
class RealtimeLogQueue {
public:
    static constexpr std::size_t kCapacity = 512;
    static constexpr std::size_t kTargetBytes = 64;
    static constexpr std::size_t kTextBytes = 240;

    RealtimeLogQueue();

    // Real-time safe: never blocks and never allocates. A target or text
    // longer than its record slot is cut at a character boundary. False when
    // the line was dropped.
    template <class... Args>
    bool post(spdlog::level::level_enum level, std::string_view target, fmt::format_string<Args...> format,
              Args&&... args) noexcept {
        Record record;
        record.level = level;
        record.target_size = copy_cut(target, record.target, kTargetBytes);
        try {
            const auto result =
                fmt::format_to_n(record.text, kTextBytes, format, std::forward<Args>(args)...);
            record.text_size =
                cut_at_character(record.text, result.size < kTextBytes ? result.size : kTextBytes);
        } catch (...) {
            return drop();
        }
        return push(record);
    }

    // Hands every queued line, oldest first, to common::log::write; returns
    // how many it wrote. Called from one thread at a time.
    std::size_t drain();

    // Whether posting is lock-free on this machine: the positions and slot
    // sequences are plain atomic words.
    [[nodiscard]] static constexpr bool lock_free() { return std::atomic<std::size_t>::is_always_lock_free; }

    // Lines dropped since the queue was made.
    [[nodiscard]] std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Lines dropped since the last call; for the draining thread.
    [[nodiscard]] std::uint64_t take_unreported_drops();

private:
    struct Record {
        spdlog::level::level_enum level = spdlog::level::info;
        std::uint8_t target_size = 0;
        std::uint8_t text_size = 0;
        char target[kTargetBytes];
        char text[kTextBytes];
    };
    static_assert(kTargetBytes <= 255 && kTextBytes <= 255, "record sizes fit their counters");

    static std::uint8_t copy_cut(std::string_view from, char* to, std::size_t room) noexcept;
    // The longest prefix of text[0, size) that does not end inside a UTF-8 sequence.
    static std::uint8_t cut_at_character(const char* text, std::size_t size) noexcept;
    struct Slot {
        // pos: free for the write at pos; pos + 1: holds that write's record.
        std::atomic<std::size_t> sequence{0};
        Record record;
    };
    static_assert((kCapacity & (kCapacity - 1)) == 0, "the capacity is a power of two");

    bool push(const Record& record) noexcept;
    bool pop(Record& record) noexcept;
    bool drop() noexcept;

    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<std::size_t> write_position_{0};
    alignas(64) std::atomic<std::size_t> read_position_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::uint64_t reported_drops_ = 0;  // touched only by the draining thread
};

// A thread that drains a RealtimeLogQueue every `period`, and once more when
// it stops; after each pass it logs a warning with the number of lines
// dropped that no pass has reported yet, when there are any.
class RealtimeLogRelay {
public:
    explicit RealtimeLogRelay(RealtimeLogQueue& queue,
                              std::chrono::milliseconds period = std::chrono::milliseconds(20));
    ~RealtimeLogRelay();
    RealtimeLogRelay(const RealtimeLogRelay&) = delete;
    RealtimeLogRelay& operator=(const RealtimeLogRelay&) = delete;

private:
    void run();
    void drain_once();

    RealtimeLogQueue& queue_;
    std::chrono::milliseconds period_;
    std::mutex stop_mutex_;  // guards stopping_; taken only by the relay and its owner
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace common::log
