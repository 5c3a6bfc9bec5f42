#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A program run in a child process with exactly `environment` as its
// environment, while a test watches its output: standard output and standard
// error are collected on a reader thread; every wait is bounded. The
// destructor kills what is still running.
// Standard streams a program starts without (closed descriptors).
struct ClosedStreams {
    bool input = false;
    bool output = false;
};

class RunningProgram {
public:
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment,
                   ClosedStreams closed = ClosedStreams());
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // True once standard output holds `count` lines containing `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t count = 1);
    // Stops reading standard output and closes its pipe, as a reader that
    // goes away (`| head`) does: the program's next writes fail.
    void close_output();
    void send_signal(int signal_number) const;
    // The same to every process of its group (it and what it started).
    void signal_group(int signal_number) const;
    // The exit status (128 + the signal's number when a signal ended it), or
    // none when the program did not exit by itself in time. Once it exited,
    // its output is read to the end, unless something it started keeps the
    // streams open past the same limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // The signal that ended the program, 0 when it exited or is still running.
    [[nodiscard]] int exit_signal() const { return exit_signal_; }

    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;
    [[nodiscard]] std::size_t count(const std::string& text) const;

private:
    void stop_reader();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
    int exit_signal_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
    std::atomic<bool> abandon_streams_{false};
    std::atomic<bool> close_output_{false};
    bool output_closed_ = false;
    std::thread reader_;
};

struct ProgramResult {
    int exit_code = -1;  // -1 when the program did not exit by itself
    int signal = 0;      // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program to its end (a RunningProgram waited for); after `limit` it
// is killed and reported as timed out.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace test_support
