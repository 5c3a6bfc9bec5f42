#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "common/log_line.hpp"

namespace test_support {

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
    // The fields written beside the message, as (name, value) in order.
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the field `name`; empty when there is none.
    [[nodiscard]] std::string field(std::string_view name) const {
        for (const auto& [key, value] : fields) {
            if (key == name) return value;
        }
        return {};
    }
};

// Collects what is logged through the default logger while it lives, at
// every level from `level` up.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<Sink>()), previous_level_(spdlog::default_logger()->level()) {
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::default_logger()->set_level(level);
    }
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
        mutable std::mutex lines_mutex;
        std::vector<LogLine> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            LogLine line{msg.level,
                         std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(msg.payload.data(), msg.payload.size()),
                         {}};
            for (const auto& field : common::log::fields_in_flight()) {
                line.fields.emplace_back(std::string(field.name), field.value);
            }
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace test_support
