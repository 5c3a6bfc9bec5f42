#pragma once

// Test peers and servers run as child processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common_test_support/tied_child.hpp"

namespace test_support {

// A program run in a child process; ended and reaped when the object goes,
// and killed by the kernel when the test program ends first (tied_child.hpp).
class ChildProcess {
public:
    using LineHandler = std::function<void(const std::string& line)>;
    using EndHandler = std::function<void()>;

    // Its standard output and error go to /dev/null; it is ended with
    // SIGKILL. started() tells whether it could be started.
    explicit ChildProcess(const std::vector<std::string>& argv) : stop_signal_(SIGKILL) {
        ChildSpec spec{argv, std::nullopt,
                       {ChildDescriptor::open("/dev/null", O_WRONLY, STDOUT_FILENO),
                        ChildDescriptor::open("/dev/null", O_WRONLY, STDERR_FILENO)}};
        pid_ = spawn_tied_child(spec);
    }

    // Its standard output is handed line by line, without the line end, to
    // `on_line` on a reader thread, and `on_end` is called once it closes.
    // Its standard input is a pipe held by the object, so the child sees end
    // of file when the object goes or the test process dies; it is also sent
    // SIGTERM. Throws when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, LineHandler on_line, EndHandler on_end = nullptr)
        : stop_signal_(SIGTERM) {
        int output[2];
        int lifeline[2];
        if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (pipe2(lifeline, O_CLOEXEC) != 0) {
            close(output[0]);
            close(output[1]);
            throw std::runtime_error("pipe failed");
        }
        const pid_t pid = spawn_tied_child({argv, std::nullopt,
                                            {ChildDescriptor::duplicate(output[1], STDOUT_FILENO),
                                             ChildDescriptor::duplicate(lifeline[0], STDIN_FILENO)}});
        close(output[1]);
        close(lifeline[0]);
        lifeline_ = lifeline[1];
        if (pid < 0) {
            close(output[0]);
            close(lifeline_);
            lifeline_ = -1;
            throw std::runtime_error("starting " + argv.front() + " failed");
        }
        pid_ = pid;
        reader_ = std::thread([fd = output[0], on_line = std::move(on_line), on_end = std::move(on_end)] {
            read_lines(fd, on_line);
            if (on_end) on_end();
        });
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    [[nodiscard]] bool started() const { return pid_ > 0; }

    // Ends the child and waits for it and for the reader of its output.
    void stop() {
        if (lifeline_ >= 0) {
            close(lifeline_);
            lifeline_ = -1;
        }
        if (pid_ > 0) {
            end_child(pid_, stop_signal_);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }

private:
    static void read_lines(int fd, const LineHandler& on_line) {
        FILE* stream = fdopen(fd, "r");
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t length = 0;
        while ((length = getline(&line, &capacity, stream)) > 0) {
            std::string text(line, static_cast<std::size_t>(length));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (on_line) on_line(text);
        }
        free(line);
        fclose(stream);
    }

    int stop_signal_;
    int pid_ = -1;
    int lifeline_ = -1;
    std::thread reader_;
};

// A test peer in a child process (see ChildProcess's line-reading form) that
// prints "PORT <n>" once it listens; the constructor waits up to 20 s for it
// and throws when the peer ends or stays silent. Other lines go to
// `other_lines`, on the reader thread.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv,
                         ChildProcess::LineHandler other_lines = nullptr)
        : other_lines_(std::move(other_lines)),
          process_(
              argv, [this](const std::string& line) { take_line(line); },
              [this] {
                  std::lock_guard lock(mutex_);
                  ended_ = true;
                  changed_.notify_all();
              }) {
        std::unique_lock lock(mutex_);
        const bool announced =
            changed_.wait_for(lock, std::chrono::seconds(20), [&] { return announced_port_ || ended_; });
        if (!announced || !announced_port_) {
            lock.unlock();
            process_.stop();
            throw std::runtime_error("the peer did not announce its port");
        }
        port_ = *announced_port_;
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    void take_line(const std::string& line) {
        if (line.rfind("PORT ", 0) == 0) {
            std::lock_guard lock(mutex_);
            announced_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
            changed_.notify_all();
        } else if (other_lines_) {
            other_lines_(line);
        }
    }

    ChildProcess::LineHandler other_lines_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint16_t> announced_port_;
    bool ended_ = false;
    std::uint16_t port_ = 0;
    // Last: its reader thread uses the members above and is joined first.
    ChildProcess process_;
};

}  // namespace test_support
