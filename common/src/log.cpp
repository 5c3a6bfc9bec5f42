/*
 * Hands a log line straight to the default spdlog logger's sinks, so that structured fields can
 * accompany it. write() checks level and target, parks the fields in a thread-local span while the
 * sinks run, then flushes if the level calls for it. Code running inside a sink reads them back
 * through fields_in_flight() on the same thread.
 */
#include "common/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "common/log_line.hpp"
#include "common/log_setup.hpp"

namespace common::log {
namespace {

// spdlog's record has no room for fields, so they travel beside it: the
// sinks format synchronously on the writing thread.
thread_local std::span<const Field> current_fields;

// Puts back the earlier span instead of clearing it, so a write nested inside a sink leaves the
// outer line's fields intact.
class FieldsInFlight {
public:
    explicit FieldsInFlight(std::span<const Field> fields) : previous_(current_fields) {
        current_fields = fields;
    }
    ~FieldsInFlight() { current_fields = previous_; }
    FieldsInFlight(const FieldsInFlight&) = delete;
    FieldsInFlight& operator=(const FieldsInFlight&) = delete;

private:
    std::span<const Field> previous_;
};

}  // namespace

// The span borrows the storage given to write(), so don't keep it past that call.
std::span<const Field> fields_in_flight() {
    return current_fields;
}

void write(spdlog::level::level_enum level, std::string_view target, std::string_view text,
           std::span<const Field> fields) {
    spdlog::logger* logger = spdlog::default_logger_raw();
    if (logger == nullptr || !logger->should_log(level) || !target_enabled(target, level)) return;
    const spdlog::details::log_msg message(spdlog::string_view_t(target.data(), target.size()), level,
                                           spdlog::string_view_t(text.data(), text.size()));
    const FieldsInFlight in_flight(fields);
    for (const auto& sink : logger->sinks()) {
        if (sink->should_log(level)) sink->log(message);
    }
    if (level >= logger->flush_level()) {
        for (const auto& sink : logger->sinks())
            sink->flush();
    }
}

}  // namespace common::log
