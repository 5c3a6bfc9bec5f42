/*
 * Starts a child process with its output on pipes and collects that output on a reader thread, for
 * tests that look at it while the program runs. The reader appends to the two buffers under the
 * mutex and notifies the condition variable on which the output waits sleep. Requests travel the
 * other way through atomic flags, which the reader checks between polls. Exit is tracked
 * separately by the calling thread, which reaps the child once and keeps its status for later
 * calls.
 */
#include "runtime_test_support/running_program.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "common_test_support/tied_child.hpp"

namespace test_support {

namespace {

// The search resumes one character after each match, so overlapping matches count too ("aa" is
// found twice in "aaa"), and so do two matches on one line.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t found = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++found;
    return found;
}

}  // namespace

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment, ClosedStreams closed) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of executed programs; a stray write end there
    // would hold the stream open. On failure pid_ stays -1, which is how started() reports it.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : environment)
        env.push_back(name + "=" + value);
    std::vector<ChildDescriptor> descriptors;
    if (closed.input) descriptors.push_back(ChildDescriptor::closed(0));
    if (closed.output) {
        descriptors.push_back(ChildDescriptor::closed(1));
    } else {
        descriptors.push_back(ChildDescriptor::duplicate(out_pipe[1], 1));
    }
    descriptors.push_back(ChildDescriptor::duplicate(err_pipe[1], 2));
    // In a process group of its own, so that what it starts (a browser, a
    // peer) can be ended with it.
    const pid_t pid = spawn_tied_child({argv, env, descriptors, true});
    // The parent must drop its write ends: while it held them, read() would never report the end
    // of a stream, even after the child was gone.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return;
    }
    pid_ = pid;
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open_streams = 2;
        // Sliced, so that streams held open by something the program left
        // behind can be abandoned.
        while (open_streams > 0 && !abandon_streams_.load()) {
            // The pipe is closed here, by the thread that polls it, so the descriptor cannot
            // vanish in the middle of a poll() or read(). The entry's -1 makes poll() skip it from
            // then on.
            if (fds[0].fd >= 0 && close_output_.load()) {
                close(fds[0].fd);
                fds[0].fd = -1;
                --open_streams;
                std::lock_guard lock(mutex_);
                output_closed_ = true;
                changed_.notify_all();
            }
            // The 100 ms timeout bounds how long a raised flag goes unnoticed while the program is
            // silent.
            if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                // Any event leads to a read, not just POLLIN: a closed write end may show up as
                // POLLHUP alone, and the read then returns 0 and retires the stream.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
                    changed_.notify_all();
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_streams;
                }
            }
        }
        for (const pollfd& fd : fds)
            if (fd.fd >= 0) close(fd.fd);
        std::lock_guard lock(mutex_);
        streams_closed_ = true;
        changed_.notify_all();
    });
}

void RunningProgram::stop_reader() {
    // Not joinable when the start failed or an earlier call has already joined the reader.
    if (!reader_.joinable()) return;
    abandon_streams_.store(true);
    reader_.join();
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) {
        // The program and whatever it left behind in its group.
        kill(-pid_, SIGKILL);
        if (!reaped_) waitpid(pid_, nullptr, 0);
    }
    stop_reader();
}

bool RunningProgram::wait_for_output(const std::string& text, std::chrono::milliseconds limit,
                                     std::size_t count) {
    std::unique_lock lock(mutex_);
    // Ended streams finish the wait early, as no more text can come; the second count, still under
    // the lock, tells that case from success.
    return changed_.wait_for(lock, limit, [&] {
        return occurrences(out_, text) >= count || streams_closed_;
    }) && occurrences(out_, text) >= count;
}

void RunningProgram::close_output() {
    close_output_.store(true);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return output_closed_ || streams_closed_; });
}

void RunningProgram::signal_group(int signal_number) const {
    if (pid_ > 0 && !reaped_) kill(-pid_, signal_number);
}

// Nothing is sent after reaping, since the system may then give the process number to another
// process.
void RunningProgram::send_signal(int signal_number) const {
    if (pid_ > 0 && !reaped_) kill(pid_, signal_number);
}

// Polls without blocking, so the limit holds; a limit of 0 still looks once. After the child was
// reaped, later calls skip the loop and return the stored status.
std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (!reaped_) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            if (WIFSIGNALED(status)) exit_signal_ = WTERMSIG(status);
            // SIGKILL (9) gives 137. A program may also exit with 137 by itself, so exit_signal_
            // is what tells the two apart.
            exit_status_ = exit_signal_ != 0 ? 128 + exit_signal_ : WEXITSTATUS(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        // The reader gets at least one second to drain the pipes, even when the exit came just
        // before the deadline.
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock,
                            std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                            [&] { return streams_closed_; });
    }
    stop_reader();
    return exit_status_;
}

std::string RunningProgram::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string RunningProgram::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::size_t RunningProgram::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return occurrences(out_, text);
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment,
                          std::chrono::milliseconds limit) {
    ProgramResult result;
    RunningProgram running(program, arguments, environment);
    if (!running.started()) return result;
    std::optional<int> status = running.wait_exit(limit);
    if (!status) {
        // A chance to close what it started (a browser), then no chance.
        result.timed_out = true;
        running.signal_group(SIGTERM);
        status = running.wait_exit(std::chrono::seconds(3));
        if (!status) {
            running.signal_group(SIGKILL);
            status = running.wait_exit(std::chrono::seconds(5));
        }
    }
    // A program that answers SIGTERM by exiting with 0 gets exit code 0 together with timed_out;
    // one ended by a signal keeps -1.
    if (status && running.exit_signal() == 0) result.exit_code = *status;
    result.signal = running.exit_signal();
    result.out = running.out();
    result.err = running.err();
    return result;
}

}  // namespace test_support
