#pragma once

#include <atomic>

#include "common/realtime_log.hpp"

namespace bv_gateway_runtime::audio {

inline constexpr const char* kLogTarget = "bv_gateway_runtime::audio";

// What a stream's callbacks share with the thread that owns the stream: the
// queue their log lines go through (the owner drains it) and whether DEBUG
// lines of the audio target are wanted (the owner looks it up; a callback
// only reads the flag).
struct RealtimeContext {
    common::log::RealtimeLogQueue log;
    std::atomic<bool> debug_enabled{false};

    // Owner side: refreshes the flag and writes the queued lines.
    void service();
};

}  // namespace bv_gateway_runtime::audio
