/*
 * Runs an HTTP peer as a child process and turns the lines it prints into state a test can wait
 * on. The constructor writes the script, spawns the peer with pipes on its standard input and
 * output, and blocks until a reader thread has seen a port or the end of the output. The reader
 * and the test's threads share the port, the requests and the end flag under one mutex. Teardown
 * ends the child before joining the reader, which returns only when the output ends.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

const std::string kPeerScript = std::string(RZ_TEST_DIR) + "/peers/http_peer.py";

std::filesystem::path make_temp_dir() {
    // mkdtemp writes the final name over the X's in place, so the string must be modifiable and
    // afterwards holds the name to return.
    std::string pattern = (std::filesystem::temp_directory_path() / "rz-net-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Returns the exit code, or -1 both when the spawn fails and when a signal ended the child.
// posix_spawn does no PATH search, so args[0] must be a path.
int run_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

const std::filesystem::path& test_certs_dir() {
    // Made once per test process and removed when it exits.
    static const TempDir dir;
    // If the initialiser throws, the variable stays uninitialised and a later call tries again;
    // after a success the same files are reused.
    static const bool made = [] {
        if (run_and_wait({RZ_PYTHON, kPeerScript, "make-certs", dir.path().string()}) != 0) {
            throw std::runtime_error("making the test certificates failed");
        }
        return true;
    }();
    (void)made;
    return dir.path();
}

HttpPeer::HttpPeer(const nlohmann::json& script, Tls tls) : tls_(tls) {
    script_path_ = make_temp_dir() / "script.json";
    std::ofstream(script_path_) << script.dump();

    std::vector<std::string> args = {RZ_PYTHON, kPeerScript, "serve", script_path_.string()};
    const char* leaf = tls == Tls::Good ? "good" : tls == Tls::WrongHost ? "wrong-host" : "other-ca";
    if (tls != Tls::None) {
        const auto& certs = test_certs_dir();
        args.insert(args.end(), {"--cert", (certs / (std::string(leaf) + ".pem")).string(), "--key",
                                 (certs / (std::string(leaf) + ".key")).string()});
    }
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    int lifeline[2];  // the peer's standard input: it ends when we do
    // The copies made by dup2 lose the close-on-exec flag, the originals keep it. So the child
    // does not inherit lifeline[1], which would hold its own standard input open.
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With a write end still open here, the reader would never see the output end.
    close(fds[1]);
    close(lifeline[0]);
    lifeline_ = lifeline[1];
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("starting the peer failed");
    }
    pid_ = pid;
    reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });

    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return announced_port_ || ended_; }) ||
        !announced_port_) {
        // stop() joins the reader, which needs this mutex to finish, so the lock goes first. No
        // destructor runs when a constructor throws, hence the explicit call.
        lock.unlock();
        stop();
        throw std::runtime_error("the peer did not announce its port");
    }
    port_ = *announced_port_;
}

HttpPeer::~HttpPeer() {
    stop();
}

void HttpPeer::stop() {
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
    std::error_code ignored;
    if (!script_path_.empty()) std::filesystem::remove_all(script_path_.parent_path(), ignored);
}

std::string HttpPeer::origin() const {
    if (tls_ == Tls::None) return "http://127.0.0.1:" + std::to_string(port_);
    return "https://localhost:" + std::to_string(port_);
}

void HttpPeer::read_output(int fd) {
    FILE* stream = fdopen(fd, "r");
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, stream) > 0) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // Taken after the blocking read, so that a quiet peer does not keep requests() waiting.
        // "PORT 8123" then yields 8123 from offset 5.
        std::lock_guard lock(mutex_);
        if (text.rfind("PORT ", 0) == 0) {
            announced_port_ = static_cast<std::uint16_t>(std::stoi(text.substr(5)));
        } else if (text.rfind("REQUEST ", 0) == 0) {
            requests_.push_back(nlohmann::json::parse(text.substr(8)));
        }
        changed_.notify_all();
    }
    free(line);
    fclose(stream);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::vector<nlohmann::json> HttpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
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

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
