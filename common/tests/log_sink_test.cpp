// The line sink against a stream that refuses lines for a while: a
// non-blocking pipe that is full, then drained.
#include "common/log_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "common/log_line.hpp"

namespace common::log {
namespace {

class FullPipe {
public:
    FullPipe() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        read_fd_ = fds[0];
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        stream_ = ::fdopen(fds[1], "w");
    }
    ~FullPipe() {
        if (stream_ != nullptr) std::fclose(stream_);
        if (read_fd_ >= 0) ::close(read_fd_);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    [[nodiscard]] std::FILE* stream() const { return stream_; }

    void fill() {
        const std::string block(4096, 'x');
        while (::write(::fileno(stream_), block.data(), block.size()) > 0) {
        }
    }
    // Everything in the pipe now.
    std::string drain() {
        std::string taken;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(read_fd_, buffer, sizeof buffer)) > 0)
            taken.append(buffer, static_cast<std::size_t>(n));
        return taken;
    }

private:
    int read_fd_ = -1;
    std::FILE* stream_ = nullptr;
};

void log_line(StreamLineSink& sink, const std::string& text) {
    sink.log(spdlog::details::log_msg("bv_gateway", spdlog::level::info, text));
}

TEST(StreamLineSink, RefusedLinesAreDroppedCountedAndReportedOnceWritingWorksAgain) {
    FullPipe pipe;
    ASSERT_NE(pipe.stream(), nullptr);
    StreamLineSink sink(pipe.stream(), false);
    sink.set_formatter(std::make_unique<LineFormatter>(false));

    log_line(sink, "before");
    EXPECT_NE(pipe.drain().find("INFO bv_gateway: before\n"), std::string::npos);

    pipe.fill();
    for (int i = 0; i < 3; ++i)
        log_line(sink, "lost");
    // Nothing of the refused lines was kept for later.
    const std::string while_full = pipe.drain();
    EXPECT_EQ(while_full.find("lost"), std::string::npos);

    log_line(sink, "after");
    log_line(sink, "later");
    const std::string resumed = pipe.drain();
    const auto report = resumed.find(" WARN common::log: 3 log lines could not be written and were dropped\n");
    ASSERT_NE(report, std::string::npos) << resumed;
    const auto after = resumed.find("INFO bv_gateway: after\n");
    ASSERT_NE(after, std::string::npos) << resumed;
    EXPECT_LT(report, after);
    EXPECT_NE(resumed.find("INFO bv_gateway: later\n"), std::string::npos);
    EXPECT_EQ(resumed.find("were dropped", resumed.find('\n', report)), std::string::npos)
        << "reported twice: " << resumed;
}

}  // namespace
}  // namespace common::log
