#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/realtime_log.hpp"

namespace bv_gateway_runtime::audio {

inline constexpr const char* kLogTarget = "bv_gateway_runtime::audio";

// What a stream's callbacks share with the thread that owns the stream: the
// queue their log lines go through (the owner drains it), whether DEBUG
// lines of the audio target are wanted (the owner looks it up; a callback
// only reads the flag), and when a data callback last ran (the owner tells
// from it that the stream's server stopped running cycles).
struct RealtimeContext {
    common::log::RealtimeLogQueue log;
    std::atomic<bool> debug_enabled{false};
    // Steady-clock time of the last data callback in ns; 0 before the first.
    std::atomic<std::int64_t> last_callback_ns{0};

    // Callback side; real-time safe.
    void note_callback() noexcept {
        last_callback_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count(),
                               std::memory_order_relaxed);
    }

    // Owner side: refreshes the flag and writes the queued lines.
    void service();
};

}  // namespace bv_gateway_runtime::audio
