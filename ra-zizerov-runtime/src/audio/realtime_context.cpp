/*
 * Checks whether debug lines for this target would be logged, publishes the answer as a flag, then
 * drains the log; StreamWorker's thread runs this every pass.
 */
#include "bv_gateway_runtime/audio/realtime_context.hpp"

#include <spdlog/spdlog.h>

#include "common/log_setup.hpp"

namespace bv_gateway_runtime::audio {

void RealtimeContext::service() {
    const spdlog::logger* logger = spdlog::default_logger_raw();
    const bool debug = logger != nullptr && logger->should_log(spdlog::level::debug) &&
                       common::log::target_enabled(kLogTarget, spdlog::level::debug);
    debug_enabled.store(debug, std::memory_order_relaxed);
    log.drain();
}

}  // namespace bv_gateway_runtime::audio
