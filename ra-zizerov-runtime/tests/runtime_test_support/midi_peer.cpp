#include "runtime_test_support/midi_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace test_support {

MidiPeer::MidiPeer(const std::string& client_name) {
    const std::string script = std::string(RZ_TEST_DIR) + "/peers/midi_peer.py";
    std::vector<std::string> args = {RZ_PYTHON, script, client_name};
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // JACK's own chatter from the peer would only clutter the test output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    if (spawned != 0) {
        close(out[0]);
        close(in[1]);
        throw std::runtime_error("could not start the MIDI peer");
    }
    pid_ = pid;
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

MidiPeer::~MidiPeer() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (reader_.joinable()) reader_.join();
}

void MidiPeer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void MidiPeer::read_output(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            auto record = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            if (record.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            if (record.value("event", "") == "message") {
                messages_.push_back(std::move(record));
            } else {
                answers_.push_back(std::move(record));
            }
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

nlohmann::json MidiPeer::command(const nlohmann::json& command, std::chrono::milliseconds limit) {
    std::size_t answered;
    {
        std::lock_guard lock(mutex_);
        answered = answers_.size();
    }
    const std::string line = command.dump() + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("the MIDI peer does not read its commands");
    }
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.size() > answered || ended_; }) ||
        answers_.size() == answered) {
        throw std::runtime_error("the MIDI peer did not answer " + command.dump());
    }
    return answers_[answered];
}

std::vector<nlohmann::json> MidiPeer::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

bool MidiPeer::wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count || ended_; }) &&
           messages_.size() >= count;
}

}  // namespace test_support
