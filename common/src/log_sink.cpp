#include "common/log_sink.hpp"

#include <string>

#include <fmt/format.h>

#include "common/log_line.hpp"

namespace common::log {

bool StreamLineSink::put(std::string_view bytes) {
    // A failed flush discards what it could not write; the error flag is
    // cleared so that the next line is tried afresh.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size() && std::fflush(stream_) == 0)
        return true;
    std::clearerr(stream_);
    return false;
}

void StreamLineSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (dropped_ > 0) {
        const std::string text = fmt::format("{} log lines could not be written and were dropped", dropped_);
        const std::string report = format_line(
            LineParts{msg.time, spdlog::level::warn, "common::log", text, {}}, colour_);
        if (!put(report)) {
            ++dropped_;
            return;
        }
        dropped_ = 0;
    }
    if (!put(std::string_view(formatted.data(), formatted.size()))) ++dropped_;
}

void StreamLineSink::flush_() {
    if (std::fflush(stream_) != 0) std::clearerr(stream_);
}

}  // namespace common::log
