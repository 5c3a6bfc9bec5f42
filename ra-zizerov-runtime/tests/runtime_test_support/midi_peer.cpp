/*
 * Runs a Python MIDI peer as a child process and talks to it in JSON, one record per line.
 * Commands go to its standard input; a reader thread takes its standard output and sorts the
 * records into messages and answers under one mutex. command() and wait_for_messages() sleep on
 * the shared condition variable until the reader adds what they need, the peer's output ends or
 * the limit passes.
 */
#include "runtime_test_support/midi_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "common_test_support/tied_child.hpp"

namespace test_support {

MidiPeer::MidiPeer(const std::string& client_name) {
    const std::string script = std::string(RZ_TEST_DIR) + "/peers/midi_peer.py";
    int out[2];
    // Commands go over a socket, not a pipe: a write to a peer that died
    // fails (MSG_NOSIGNAL) instead of ending the test program with SIGPIPE.
    int in[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts; a stray copy of
    // the write end would keep the reader from seeing the end of output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("socketpair failed");
    }
    const pid_t pid = spawn_tied_child({{RZ_PYTHON, script, client_name},
                                        std::nullopt,
                                        {ChildDescriptor::duplicate(out[1], STDOUT_FILENO),
                                         ChildDescriptor::duplicate(in[0], STDIN_FILENO),
                                         // JACK's own chatter from the peer would only clutter the test output.
                                         ChildDescriptor::open("/dev/null", O_WRONLY, STDERR_FILENO)}});
    // The parent gives up the child's ends whether or not the spawn worked. If it kept out[1],
    // read_output would never reach end of file.
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        throw std::runtime_error("could not start the MIDI peer");
    }
    pid_ = pid;
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

MidiPeer::~MidiPeer() {
    // Its input closing ends it; a peer that does not end is killed.
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // waitpid returns 0 only while the child is still running, and reaps it once it has ended.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                end_child(pid_, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Joined last, because the reader returns only when the peer's output has closed.
    if (reader_.joinable()) reader_.join();
}

void MidiPeer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is reaped, so its id may be reused; -1 keeps the destructor from waiting on it.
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
        // One read may bring several lines or part of one; an unfinished line stays in pending for
        // the next read.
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
    // Setting ended_ wakes waiting callers at once instead of leaving them to run out their limit.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

nlohmann::json MidiPeer::command(const nlohmann::json& command, std::chrono::milliseconds limit) {
    std::size_t answered;
    {
        std::lock_guard lock(mutex_);
        // Counted before sending, so an answer that arrives before the wait begins is still seen.
        // The first non-message record after this point is taken as the answer, so commands must
        // be issued one at a time.
        answered = answers_.size();
    }
    const std::string line = command.dump() + "\n";
    if (send(input_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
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

// The count covers all messages since the peer started: after 3, waiting for two more means
// passing 5.
bool MidiPeer::wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count || ended_; }) &&
           messages_.size() >= count;
}

}  // namespace test_support
