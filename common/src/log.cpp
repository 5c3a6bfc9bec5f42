#include "common/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace common::log {

void write(spdlog::level::level_enum level, std::string_view target, std::string_view text) {
    spdlog::logger* logger = spdlog::default_logger_raw();
    if (logger == nullptr || !logger->should_log(level)) return;
    const spdlog::details::log_msg message(spdlog::string_view_t(target.data(), target.size()), level,
                                           spdlog::string_view_t(text.data(), text.size()));
    for (const auto& sink : logger->sinks()) {
        if (sink->should_log(level)) sink->log(message);
    }
    if (level >= logger->flush_level()) {
        for (const auto& sink : logger->sinks())
            sink->flush();
    }
}

}  // namespace common::log
