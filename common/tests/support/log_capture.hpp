/*
 * Records log messages in memory by adding a sink to spdlog's default logger for the lifetime of
 * an object, so a test can search what was logged. The constructor adds the sink and lowers or
 * raises the logger's level, and the destructor undoes both. Logging threads write the lines and
 * the test reads copies of them, under one mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace test_support {

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

// Collects what is logged through the default logger while it lives, at
// every level from `level` up.
class LogCapture {
public:
    // The old level is saved in the initialiser list, before set_level replaces it. The level
    // belongs to the logger, so its other sinks are affected too while the capture lives.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<Sink>()), previous_level_(spdlog::default_logger()->level()) {
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::default_logger()->set_level(level);
    }
    // Removes this object's own sink by pointer equality. Nested captures must end in reverse
    // order, or the wrong level is restored.
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        std::erase(sinks, sink_);
        spdlog::default_logger()->set_level(previous_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<LogLine> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    // Every line as "LEVEL target: text", one per line, for searching.
    [[nodiscard]] std::string all_text() const {
        std::string out;
        for (const auto& line : lines()) {
            out += std::string(spdlog::level::to_string_view(line.level).data()) + " " + line.target + ": " +
                   line.text + "\n";
        }
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // Separate from the base sink's own mutex, because lines() reads from outside the sink's
        // logging call.
        mutable std::mutex lines_mutex;
        std::vector<LogLine> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            // The message holds views that are valid only during this call, so name and payload
            // are copied into strings.
            lines.push_back(LogLine{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                                    std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace test_support
