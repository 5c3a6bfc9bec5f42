#pragma once

// Child processes that cannot outlive the test program. The kernel kills
// each (SIGKILL) when the program ends, however it ends: a crash, a fatal
// assertion, an exception, or CTest's time-out killing it. A stopped child
// (SIGSTOP) dies too. Every test support that starts a program starts it
// here.
//
// The kernel ties a child to the thread that forked it, not to the process,
// so every child is forked by one thread that lives as long as the program.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

// One of the child's descriptors: a descriptor of this process put in its
// place, a file opened there, or none (closed).
struct ChildDescriptor {
    int target = -1;
    int from = -1;     // when not -1: duplicated onto `target`
    std::string path;  // otherwise: opened onto `target` with `flags`; closed when empty
    int flags = O_RDONLY;

    static ChildDescriptor duplicate(int from, int target) { return {target, from, {}, 0}; }
    static ChildDescriptor open(std::string path, int flags, int target) {
        return {target, -1, std::move(path), flags};
    }
    static ChildDescriptor closed(int target) { return {target, -1, {}, 0}; }
};

// The variable scripts/test.sh gives each stage's tests, so that it finds
// whatever a test left running. It passes to every child, also to one given
// an environment of its own.
inline constexpr const char* kTestRunVariable = "RZ_TEST_RUN";

struct ChildSpec {
    // argv[0] is the program: a path, or a name looked for on this process's PATH.
    std::vector<std::string> argv;
    // "NAME=value" each (and kTestRunVariable's, when this process has it);
    // none: this process's environment.
    std::optional<std::vector<std::string>> environment;
    std::vector<ChildDescriptor> descriptors;
    // In a process group of its own (its id the child's), so that what it
    // starts can be signalled with it.
    bool own_process_group = false;
};

namespace tied_child_detail {

inline std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= folders.size()) {
        const auto to = std::min(folders.find(':', from), folders.size());
        const std::string folder = to == from ? "." : folders.substr(from, to - from);
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return name;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] inline void become(const ChildSpec& spec, pid_t parent, const char* program, char* const* argv,
                                char* const* envp, int report) {
    const auto fail = [report] {
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
        ::_exit(127);
    };
    if (spec.own_process_group && ::setpgid(0, 0) != 0) fail();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& descriptor : spec.descriptors) {
        if (descriptor.from >= 0) {
            if (descriptor.from == descriptor.target) {
                if (::fcntl(descriptor.target, F_SETFD, 0) != 0) fail();
            } else if (::dup2(descriptor.from, descriptor.target) < 0) {
                fail();
            }
            continue;
        }
        if (descriptor.path.empty()) {
            ::close(descriptor.target);
            continue;
        }
        const int opened = ::open(descriptor.path.c_str(), descriptor.flags, 0600);
        if (opened < 0) fail();
        if (opened != descriptor.target) {
            if (::dup2(opened, descriptor.target) < 0) fail();
            ::close(opened);
        }
    }
    ::execve(program, argv, envp);
    fail();
    ::_exit(127);  // not reached
}

// The thread that forks every tied child; never ends before the program.
class Forker {
public:
    static Forker& instance() {
        static auto* forker = new Forker();
        return *forker;
    }

    // Runs `job` on the forking thread and returns its result.
    pid_t run(const std::function<pid_t()>& job) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !job_; });
        job_ = &job;
        done_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_; });
        const pid_t pid = result_;
        job_ = nullptr;
        changed_.notify_all();
        return pid;
    }

private:
    Forker() {
        std::thread([this] { serve(); }).detach();
    }
    [[noreturn]] void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return job_ && !done_; });
            result_ = (*job_)();
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<pid_t()>* job_ = nullptr;
    bool done_ = false;
    pid_t result_ = -1;
};

}  // namespace tied_child_detail

// Starts the program as a tied child. Its process id, or -1 with errno set
// when it could not be run (not found, not executable, a descriptor that
// could not be set up).
inline pid_t spawn_tied_child(const ChildSpec& spec) {
    if (spec.argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::string program = tied_child_detail::program_path(spec.argv.front());
    std::vector<char*> argv;
    for (const auto& argument : spec.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    std::string test_run;
    if (spec.environment) {
        const std::string prefix = std::string(kTestRunVariable) + "=";
        bool has_test_run = false;
        for (const auto& entry : *spec.environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
            has_test_run = has_test_run || entry.starts_with(prefix);
        }
        if (const char* value = std::getenv(kTestRunVariable); value && !has_test_run) {
            test_run = prefix + value;
            envp.push_back(test_run.data());
        }
        envp.push_back(nullptr);
    }
    int error = 0;
    const std::function<pid_t()> job = [&]() -> pid_t {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            error = errno;
            return -1;
        }
        const pid_t parent = ::getpid();
        char* const* environment = spec.environment ? envp.data() : environ;
        const pid_t pid = ::fork();
        if (pid == 0) tied_child_detail::become(spec, parent, program.c_str(), argv.data(), environment, report[1]);
        ::close(report[1]);
        if (pid < 0) {
            error = errno;
            ::close(report[0]);
            return -1;
        }
        // Nothing to read once the program runs: the descriptor closed at exec.
        int child_error = 0;
        ssize_t got = 0;
        do {
            got = ::read(report[0], &child_error, sizeof child_error);
        } while (got < 0 && errno == EINTR);
        ::close(report[0]);
        if (got > 0) {
            ::waitpid(pid, nullptr, 0);
            error = child_error;
            return -1;
        }
        return pid;
    };
    const pid_t pid = tied_child_detail::Forker::instance().run(job);
    if (pid < 0) errno = error;
    return pid;
}

// Ends a child and reaps it: `signal` first (after SIGCONT, so that a
// stopped child takes it), SIGKILL once `grace` has passed. The exit status
// as waitpid gives it.
inline int end_child(pid_t pid, int signal, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    ::kill(pid, SIGCONT);
    ::kill(pid, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

}  // namespace test_support
