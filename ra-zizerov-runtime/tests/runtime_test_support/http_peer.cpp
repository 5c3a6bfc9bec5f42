/*
 * Starts a Python peer as a child process, hands it its script as a JSON file and collects the
 * requests it reports line by line. The process's line callback stores each request under the
 * mutex and wakes waiting tests, which read copies. With TLS, the certificates are made first by a
 * separate run of the same peer script.
 */
#include "runtime_test_support/http_peer.hpp"

#include <sys/wait.h>

#include <fstream>
#include <stdexcept>

#include "common_test_support/tied_child.hpp"

namespace test_support {
namespace {

const std::string kPeerScript = std::string(RZ_TEST_DIR) + "/peers/http_peer.py";

std::filesystem::path written_script(const std::filesystem::path& dir, const nlohmann::json& script) {
    const auto path = dir / "script.json";
    std::ofstream(path) << script.dump();
    return path;
}

// Gives the exit code, or -1 when the child could not be started or did not exit normally, so a
// caller need only compare with 0.
int run_and_wait(const std::vector<std::string>& argv) {
    const pid_t pid = spawn_tied_child({argv, std::nullopt, {}});
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

const std::filesystem::path& test_certs_dir() {
    // Made once per test process and removed when it exits.
    static const TempDir dir;
    // Runs on the first call only, with other threads waiting for it. If it throws, the static
    // stays uninitialised and the next call tries again.
    static const bool made = [] {
        if (run_and_wait({RZ_PYTHON, kPeerScript, "make-certs", dir.path().string()}) != 0) {
            throw std::runtime_error("making the test certificates failed");
        }
        return true;
    }();
    (void)made;
    return dir.path();
}

// The script file is written while the arguments for process_ are built, so it is there before the
// child starts. take_line may run before this constructor ends; the members it uses are declared
// ahead of process_.
HttpPeer::HttpPeer(const nlohmann::json& script, Tls tls)
    : tls_(tls),
      process_(arguments(written_script(script_dir_.path(), script), tls),
               [this](const std::string& line) { take_line(line); }) {}

std::vector<std::string> HttpPeer::arguments(const std::filesystem::path& script_path, Tls tls) {
    std::vector<std::string> args = {RZ_PYTHON, kPeerScript, "serve", script_path.string()};
    if (tls != Tls::None) {
        // Untrusted takes the last branch. The name serves for both files: Good gives good.pem and
        // good.key.
        const std::string leaf = tls == Tls::Good        ? "good"
                                 : tls == Tls::WrongHost ? "wrong-host"
                                                         : "other-ca";
        const auto& certs = test_certs_dir();
        args.insert(args.end(), {"--cert", (certs / (leaf + ".pem")).string(), "--key",
                                 (certs / (leaf + ".key")).string()});
    }
    return args;
}

std::string HttpPeer::origin() const {
    if (tls_ == Tls::None) return "http://127.0.0.1:" + std::to_string(port());
    return "https://localhost:" + std::to_string(port());
}

void HttpPeer::take_line(const std::string& line) {
    if (line.rfind("REQUEST ", 0) != 0) return;
    std::lock_guard lock(mutex_);
    // Skips the 8 characters of the prefix, blank included, and parses the rest as JSON.
    requests_.push_back(nlohmann::json::parse(line.substr(8)));
    changed_.notify_all();
}

std::vector<nlohmann::json> HttpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count is checked before the first wait, so requests that came earlier are included and a
    // count of 0 returns true at once.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace test_support
