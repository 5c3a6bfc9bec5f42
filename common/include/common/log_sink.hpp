#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

namespace common::log {

// Writes each line to a stdio stream (the program's standard output) and
// flushes it at once. A line the stream refuses (its reader went away, a
// non-blocking pipe is full) is dropped and counted, never retried, so a
// writer is never held up and nothing ends the process; the first line that
// goes through afterwards is preceded by one WARN line giving the count.
class StreamLineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    StreamLineSink(std::FILE* stream, bool colour) : stream_(stream), colour_(colour) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool put(std::string_view bytes);

    std::FILE* stream_;
    bool colour_;
    std::uint64_t dropped_ = 0;
};

}  // namespace common::log
