#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A program left running while a test watches its output: standard output
// and standard error are collected on a reader thread; every wait is
// bounded. The destructor kills what is still running.
class RunningProgram {
public:
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // True once standard output holds `count` lines containing `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t count = 1);
    void send_signal(int signal_number) const;
    // The exit status, or none when the program did not exit by itself in time.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;
    [[nodiscard]] std::size_t count(const std::string& text) const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
    std::thread reader_;
};

}  // namespace test_support
