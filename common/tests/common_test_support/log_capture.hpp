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

// The tests' sinks hang off one sink that the default logger holds from
// before main on, so that attaching or detaching one never changes the
// logger's own sink list while another thread writes through it.
class LogSinkHub final : public spdlog::sinks::sink {
public:
    static LogSinkHub& instance() {
        static LogSinkHub* hub = [] {
            auto made = std::make_shared<LogSinkHub>();
            spdlog::default_logger()->sinks().push_back(made);
            return made.get();  // the logger keeps it for the life of the program
        }();
        return *hub;
    }

    void attach(std::shared_ptr<spdlog::sinks::sink> sink) {
        std::lock_guard lock(mutex_);
        sinks_.push_back(std::move(sink));
    }
    void detach(const std::shared_ptr<spdlog::sinks::sink>& sink) {
        std::lock_guard lock(mutex_);
        std::erase(sinks_, sink);
    }

    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mutex_);
        for (const auto& sink : sinks_) {
            if (sink->should_log(msg.level)) sink->log(msg);
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::mutex mutex_;  // held while a line is handed on, and to attach or detach
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
};

// Installs the hub while the test program starts, before any test thread runs.
inline const bool kLogSinkHubInstalled = (LogSinkHub::instance(), true);

// Attaches a sink of a test's own to the default logger for its lifetime.
class ScopedLogSink {
public:
    explicit ScopedLogSink(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
        LogSinkHub::instance().attach(sink_);
    }
    ~ScopedLogSink() { LogSinkHub::instance().detach(sink_); }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Collects what is logged through the default logger while it lives, at
// every level from `level` up.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<Sink>()),
          attached_(sink_),
          previous_level_(spdlog::default_logger()->level()) {
        spdlog::default_logger()->set_level(level);
    }
    ~LogCapture() { spdlog::default_logger()->set_level(previous_level_); }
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
    ScopedLogSink attached_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace test_support
