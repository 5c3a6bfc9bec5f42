#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common_test_support/tied_child.hpp"

namespace test_support {

// libjack's metadata database: one for every JACK server and client of the
// user, made by whichever JACK process opens first.
inline std::filesystem::path jack_metadata_dir() {
    return std::filesystem::path("/dev/shm") / ("jack_db-" + std::to_string(::geteuid()));
}

// Whether a live process has the metadata database's files mapped (every
// process attached to it maps them; not counting files already removed), or
// whether that cannot be told.
inline bool jack_metadata_in_use() {
    const std::string needle = jack_metadata_dir().string() + "/";
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc", error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const auto pid = entry->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream maps(entry->path() / "maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find(needle) != std::string::npos && !line.ends_with(" (deleted)")) return true;
    }
    return static_cast<bool>(error);
}

// Whether the metadata database is half made: no "metadata.db" (which
// libjack makes as soon as the rest is made) and nothing changed in its
// folder for 5 s (so nobody is making it now).
inline bool jack_metadata_half_made() {
    const auto folder = jack_metadata_dir();
    std::error_code error;
    auto newest = std::filesystem::last_write_time(folder, error);
    if (error) return false;
    std::filesystem::directory_iterator entry(folder, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (entry->path().filename() == "metadata.db") return false;
        const auto written = std::filesystem::last_write_time(entry->path(), error);
        if (error) return false;
        newest = std::max(newest, written);
    }
    return !error && std::filesystem::file_time_type::clock::now() - newest >= std::chrono::seconds(5);
}

// A JACK process killed while making the metadata database leaves it half
// made, and every later JACK server and client of the user then waits about
// 18 s for it whenever it starts. One that is half made and that no process
// has mapped is nobody's, and removing it is safe: the next JACK process
// makes it afresh. (A whole one is left alone: a program of the test may be
// attaching to it.)
inline void clear_unused_jack_metadata() {
    if (!jack_metadata_half_made() || jack_metadata_in_use()) return;
    std::error_code ignored;
    std::filesystem::remove_all(jack_metadata_dir(), ignored);
}

// Leaves the metadata database as a JACK program killed long ago while
// making it leaves it: the folder with its first file empty, unchanged for a
// minute. Whatever was there is removed (its users keep their own copy).
inline void plant_half_made_jack_metadata() {
    const auto folder = jack_metadata_dir();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "__db.001").close();
    const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    std::filesystem::last_write_time(folder / "__db.001", long_ago);
    std::filesystem::last_write_time(folder, long_ago);
}

// A private JACK server with the dummy backend (Debian's jackd2), so that
// tests get real MIDI and audio ports without hardware. Each instance runs
// under a name no other live test server uses; while it lives,
// JACK_DEFAULT_SERVER names it (so clients that pass no server name reach it)
// and JACK_NO_START_SERVER keeps clients from starting a server of their own.
// Child processes started meanwhile inherit both.
//
// The constructor returns once the server accepts clients, or throws with the
// servers' own output when none does within `start_timeout` (a metadata
// database left half made by a killed JACK program is cleared first). The destructor
// stops it, also when a test stopped it (SIGCONT and SIGTERM, then SIGKILL
// after a bounded wait); the kernel kills it when the test program ends
// first (tied_child.hpp: jackd leaves the test's process group).
//
// Every process that attaches a server (the server too) tries to lock its
// ~100 MB of shared tables into memory, whatever the options; under the
// usual 8 MiB limit, or in a user namespace, it prints "Cannot lock down
// ... byte memory area" and runs on unlocked, which the tests do not need.
class JackServer {
public:
    struct Options {
        unsigned sample_rate = 48000;
        unsigned period_frames = 256;
        std::chrono::milliseconds start_timeout{30000};
        // The server and its clients' process threads at real-time priority,
        // as on a show machine; the system may refuse it.
        bool realtime = false;
    };

    JackServer() : JackServer(Options{}) {}
    explicit JackServer(Options options) : options_(options) {
        // JACK registers every server of a user in one table of 8 entries and
        // frees an entry left by a server that died only when a server of the
        // same name starts. So the names come from a pool of 8, each guarded
        // by a lock file while a test process uses it.
        // When every slot is taken, a slot is waited for until the start timeout.
        std::string tried;
        const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
        while (lock_fd_ < 0 && std::chrono::steady_clock::now() < deadline) {
            tried.clear();
            for (int slot = 0; slot < kSlots && lock_fd_ < 0 && std::chrono::steady_clock::now() < deadline;
                 ++slot) {
                if (!lock_slot(slot)) continue;
                name_ = "rz-test-" + std::to_string(slot);
                clear_unused_jack_metadata();
                log_path_ = std::filesystem::temp_directory_path() /
                            (name_ + "-" + std::to_string(::getpid()) + ".log");
                // A server of a run that died may hold the name: then the slot is skipped.
                if (!accepts_clients() && start(deadline)) break;
                tried += "\n" + name_ + ": " + log_text();
                std::error_code ignored;
                std::filesystem::remove(log_path_, ignored);
                unlock_slot();
            }
            if (lock_fd_ < 0) {
                if (tried.find("Too many servers") != std::string::npos) reclaim_stale_servers();
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
        if (lock_fd_ < 0) throw std::runtime_error("no JACK test server could start:" + tried);
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
    }

    ~JackServer() {
        stop();
        unlock_slot();
        if (!reclaimer_) ::unsetenv("JACK_DEFAULT_SERVER");
        std::error_code ignored;
        std::filesystem::remove(log_path_, ignored);
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    // The server's process id.
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] unsigned sample_rate() const { return options_.sample_rate; }
    [[nodiscard]] unsigned period_frames() const { return options_.period_frames; }
    // Kills the server at once (SIGKILL), as a crash would, and reaps it.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Starts the server again under its name after kill_now(); false when it did not come up.
    bool restart() {
        if (pid_ > 0) return true;
        return start();
    }
    // What the server wrote so far (standard output and error), for failure messages.
    [[nodiscard]] std::string log_text() const {
        std::ifstream in(log_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static constexpr int kSlots = 8;

    bool lock_slot(int slot) {
        const auto path =
            std::filesystem::temp_directory_path() / ("rz-jack-slot-" + std::to_string(slot) + ".lock");
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        lock_fd_ = fd;
        return true;
    }
    void unlock_slot() {
        if (lock_fd_ < 0) return;
        ::close(lock_fd_);  // releases the lock
        lock_fd_ = -1;
    }

    // Test servers that died without unregistering (killed test runs, or
    // runs of earlier fixtures that named servers after their process) keep
    // their entries in JACK's server table until a server of the same name
    // starts and stops cleanly: do that for every such name that no live
    // server answers to. Pool names in use are skipped (their lock is held).
    void reclaim_stale_servers() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
            // A server's segments are named "jack_<server>_<uid>_<n>".
            std::string file = entry.path().filename().string();
            if (!file.starts_with("jack_rz-test-")) continue;
            const auto last = file.rfind('_');
            const auto before = last == std::string::npos ? std::string::npos : file.rfind('_', last - 1);
            if (before == std::string::npos || before <= 5) continue;
            JackServer probe_owner(Reclaim{}, file.substr(5, before - 5));
        }
    }
    struct Reclaim {};
    // Starts and stops a server of a stale name; does nothing when the name is live.
    JackServer(Reclaim, std::string stale_name) : options_{48000, 256, std::chrono::milliseconds(10000)} {
        reclaimer_ = true;
        name_ = std::move(stale_name);
        log_path_ = std::filesystem::temp_directory_path() /
                    (name_ + "-reclaim-" + std::to_string(::getpid()) + ".log");
        for (int slot = 0; slot < kSlots; ++slot) {
            if (name_ == "rz-test-" + std::to_string(slot)) {
                if (!lock_slot(slot)) return;
                break;
            }
        }
        if (!accepts_clients()) start();
    }

    // Starts jackd under name_ and waits until it accepts clients; false when it ends first.
    bool start() { return start(std::chrono::steady_clock::now() + options_.start_timeout); }
    bool start(std::chrono::steady_clock::time_point deadline) {
        clear_unused_jack_metadata();
        // A client timeout of 5 s (not 0.5 s): on a loaded machine the server
        // may be slow to answer a client that opens.
        std::vector<std::string> args = {"jackd"};
        if (options_.realtime) {
            args.insert(args.end(), {"--realtime", "-P", "70"});
        } else {
            args.emplace_back("--no-realtime");
        }
        args.insert(args.end(),
                    {"-t", "5000", "-n", name_, "-d", "dummy", "-r", std::to_string(options_.sample_rate),
                     "-p", std::to_string(options_.period_frames)});
        pid_ = spawn(args, log_path_);
        if (pid_ <= 0) return false;
        while (!accepts_clients()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    static pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output) {
        return spawn_tied_child({args, std::nullopt,
                                 {ChildDescriptor::open("/dev/null", O_RDONLY, STDIN_FILENO),
                                  ChildDescriptor::open(output.string(), O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO),
                                  ChildDescriptor::duplicate(STDOUT_FILENO, STDERR_FILENO)}});
    }

    // Asks with jack_lsp, a separate client, so that this process's own JACK
    // library state (error hooks, the default server) is left alone.
    [[nodiscard]] bool accepts_clients() const {
        const pid_t probe = spawn({"jack_lsp", "-s", name_}, "/dev/null");
        if (probe <= 0) return false;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(probe, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(probe, SIGKILL);
                ::waitpid(probe, &status, 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Also a server a test stopped (SIGSTOP): it is continued to take the SIGTERM.
    void stop() {
        if (pid_ <= 0) return;
        end_child(pid_, SIGTERM);
        pid_ = -1;
    }

    Options options_;
    std::string name_;
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    int lock_fd_ = -1;
    bool reclaimer_ = false;
};

}  // namespace test_support
