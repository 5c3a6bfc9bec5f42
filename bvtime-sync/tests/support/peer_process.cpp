/*
 * Runs a peer program whose output is read by a thread of its own. That thread stores the
 * announced port under the mutex and signals the constructor, which returns only once the port is
 * known and throws otherwise. Stopping closes the peer's input, terminates and reaps it, then
 * joins the reader. A separate guard restores an environment variable.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> args) {
    auto argv = c_argv(args);
    int output[2];
    int lifeline[2];
    // Close-on-exec keeps the test's pipe ends out of the child. The copies made by dup2 below
    // don't inherit the flag, so the child keeps just its input and output.
    if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this write end stayed open the reader would never see end of file, and joining it
    // would hang.
    close(output[1]);
    close(lifeline[0]);
    lifeline_ = lifeline[1];
    if (spawned != 0) {
        close(output[0]);
        close(lifeline_);
        throw std::runtime_error("starting the peer failed");
    }
    pid_ = pid;
    reader_ = std::thread([this, fd = output[0]] { read_output(fd); });

    std::unique_lock lock(mutex_);
    const bool announced =
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return announced_port_ || ended_; });
    // The wait also ends when the output does, so a peer that exits early fails here without using
    // up the 20 seconds.
    if (!announced || !announced_port_) {
        // The reader takes this mutex before it finishes and stop() joins the reader, so holding
        // the lock here would deadlock.
        lock.unlock();
        stop();
        throw std::runtime_error("the peer did not announce its port");
    }
    port_ = *announced_port_;
}

PeerProcess::~PeerProcess() {
    stop();
}

void PeerProcess::stop() {
    if (lifeline_ >= 0) {
        close(lifeline_);
        lifeline_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
}

void PeerProcess::read_output(int fd) {
    FILE* stream = fdopen(fd, "r");
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, stream) > 0) {
        const std::string text(line);
        std::lock_guard lock(mutex_);
        // For "PORT 4433" the text from index 5 is "4433" and a newline, where stoi stops.
        if (text.rfind("PORT ", 0) == 0)
            announced_port_ = static_cast<std::uint16_t>(std::stoi(text.substr(5)));
        changed_.notify_all();
    }
    free(line);
    fclose(stream);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // A variable that was unset leaves previous_ empty, and the destructor then unsets it. One set
    // to an empty string is restored as such.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace test_support
