// Linking over a configuration file that could not be loaded, run as a user
// without privilege over files, so that a mode-000 file really cannot be read.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/provision/pairing.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "runtime_test_support/http_peer.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace provision = bv_gateway_runtime::provision;
using namespace std::chrono_literals;
using bv_gateway_runtime::Shared;
using bv_gateway_runtime::StatusResponse;
using test_support::LogCapture;
using test_support::TempDir;
using json = nlohmann::json;

// The unprivileged ids ("nobody", "nogroup").
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Not valid TOML: the table header on its second line is never closed, so the loader refuses it.
// Tests compare a file's bytes with this string to tell that it is still the operator's own.
const std::string kUnloadable = "mode = \"generate\"\n[authority\nurl = \"wss://precious.example\"\n";

// A file that cannot be opened gives an empty string, so a comparison with kUnloadable fails
// instead of throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives what `step` reports when run in a forked child that holds no
// privilege over files: as root the child first takes the unprivileged ids,
// since root reads and renames whatever the modes say. The child is given at
// most 10 s.
std::string run_without_file_privileges(const std::function<std::string()>& step) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    // The child works on a copy of this process's memory: nothing it changes, a failed EXPECT
    // included, reaches the parent. What it found out has to come back as text through the pipe.
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        // The user id goes last: once setuid has given up root, the process may no longer change
        // its groups. A test run that is not root skips all three and keeps its own ids.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) {
            report = std::string("cannot drop privileges: ") + std::strerror(errno);
        } else {
            // An exception is turned into report text, since letting it unwind would carry the
            // forked copy back into the test runner's code.
            try {
                report = step();
            } catch (const std::exception& e) {
                report = std::string("threw: ") + e.what();
            }
        }
        std::string_view rest = report;
        // One write to a pipe may take part of the data, so the rest is offered again until
        // nothing is left. The child then ends with _exit, which runs none of the exit handlers
        // and destructors it inherited from the parent.
        while (!rest.empty()) {
            const ssize_t n = ::write(pipe_fds[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own copy of the write end. Without that, read would never give 0
    // after the child exits, and each run would last until the deadline.
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        // Worked out anew on each round from one fixed deadline, so that interrupted calls and a
        // report arriving in pieces do not stretch the 10 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{pipe_fds[0], POLLIN, 0};
        // With no time left poll is not called at all: a negative timeout would make it wait
        // without limit.
        const int polled = left <= 0ms ? 0 : ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        // The child is killed here because the waitpid after the loop would otherwise block on one
        // that hangs. Whatever part of the report had arrived is replaced by the message.
        if (polled <= 0) {
            ::kill(child, SIGKILL);
            report = "the child did not finish in time";
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the end of the pipe, reached when the child has exited; a read error ends the loop
        // too and keeps what came so far.
        if (n <= 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // Collects the child so that no zombie stays behind. The status is not looked at: a child that
    // died early shows as an empty or cut report.
    int status = 0;
    ::waitpid(child, &status, 0);
    return report;
}

// A folder of the unprivileged user holding the operator's configuration
// file: settings the loader refused, with no read permission for anyone.
class OperatorFolder {
public:
    // The settings are written before the mode drops to 000, since afterwards an owner without
    // privilege could not open the file.
    OperatorFolder() {
        std::ofstream(config_path()) << kUnloadable;
        ::chmod(config_path().c_str(), 0);
        // As root, the folder and the file are handed to the ids the child will take. Renaming
        // needs write permission on the folder, not on the file, so the child can move a file that
        // it cannot read.
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(path().c_str(), kNobody, kNoGroup), 0);
            EXPECT_EQ(::chown(config_path().c_str(), kNobody, kNoGroup), 0);
        }
    }
    ~OperatorFolder() { ::chmod(path().c_str(), 0700); }  // so that it can be removed
    OperatorFolder(const OperatorFolder&) = delete;
    OperatorFolder& operator=(const OperatorFolder&) = delete;

    const fs::path& path() const { return dir_.path(); }
    fs::path config_path() const { return path() / "config.toml"; }

    // The whole name must match, with nothing but digits after the dash, so config.toml itself and
    // a temporary are not counted.
    std::vector<fs::path> kept_aside() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(path())) {
            if (std::regex_match(entry.path().filename().string(),
                                 std::regex(R"(config\.toml\.unreadable-\d+)")))
                out.push_back(entry.path());
        }
        return out;
    }

    // The operator's file as it was: mode 000 and the refused settings.
    static void expect_operators_file_at(const fs::path& file) {
        // Asking for the mode needs no read permission on the file, just the right to search its
        // folder.
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
        // sticky.
        EXPECT_EQ(info.st_mode & 07777, 0U) << file;
        ::chmod(file.c_str(), 0600);
        // The mode was lifted to 0600 just for this read, which a test run without root could not
        // do otherwise, and goes back to 000 after it.
        EXPECT_EQ(read_file(file), kUnloadable) << file;
        ::chmod(file.c_str(), 0);
    }

    // Runs the link step in a child without file privileges. Reports the
    // outcome and what the shared state holds after it, and, tried first,
    // what copying the file aside gives.
    json link_without_file_privileges() const {
        const std::string report = run_without_file_privileges([this] { return link_step(); });
        // With exceptions turned off, text that is not JSON, such as "fork failed", parses to a
        // discarded value. The check below then fails and prints that text, and the caller gets an
        // empty object.
        auto parsed = json::parse(report, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << report;
        return parsed.is_object() ? parsed : json::object();
    }

private:
    // Runs in the child, so it checks nothing itself: it writes down what it saw, and the tests
    // judge the parsed report in the parent.
    std::string link_step() const {
        json report;
        std::error_code copy_error;
        fs::copy_file(config_path(), path() / "copy-attempt", copy_error);
        report["copy"] = copy_error ? copy_error.message() : "copied";
        // Clears away a copy that did succeed, so that it cannot be taken for something the link
        // left. The error code can be reused, as its message is already in the report.
        fs::remove(path() / "copy-attempt", copy_error);

        LogCapture logs;
        // The load failure is set by hand on the next line. A link that works has to clear it, and
        // one that fails has to leave the same text standing.
        Shared shared(config_path());
        *shared.config_error.lock() = "reading config.toml: permission denied (os error 13)";
        const StatusResponse claimed{"claimed", 3000, "dev-tok", "disp-9"};
        auto linked = shared.link(claimed);
        report["link"] = linked ? "linked" : linked.error().one_line();
        report["config_held"] = shared.config.lock()->has_value();
        report["config_error"] = shared.config_error.lock()->value_or("");
        report["woken"] = shared.wake_signal.has_permit();
        report["logs"] = logs.all_text();
        return report.dump();
    }

    // Destroyed after the destructor's body has run, so the folder has its 0700 mode back by then.
    TempDir dir_;
};

TEST(LinkOverUnloadableFile, MovesTheFileAsideAndLinks) {
    const OperatorFolder folder;
    const json report = folder.link_without_file_privileges();
    // Copying needs to read the file: keeping it that way failed every link.
    EXPECT_EQ(report.value("copy", ""), "Permission denied");

    // The default given to each value() differs from what is expected, so a key missing from the
    // report fails the check instead of passing it.
    EXPECT_EQ(report.value("link", ""), "linked");
    EXPECT_EQ(report.value("config_held", false), true);
    EXPECT_EQ(report.value("config_error", "?"), "");
    EXPECT_EQ(report.value("woken", false), true);

    const auto kept = folder.kept_aside();
    ASSERT_EQ(kept.size(), 1U);
    OperatorFolder::expect_operators_file_at(kept[0]);
    EXPECT_NE(report.value("logs", "")
                  .find("info bv_gateway_runtime::provision: kept the unreadable config " +
                        folder.config_path().string() + " as " + kept[0].string()),
              std::string::npos)
        << report.value("logs", "");

    // Read from the disk again, which shows what the link saved and not merely what the shared
    // state held in the child.
    auto loaded = bv_gateway_runtime::config::load(folder.config_path());
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().one_line());
    EXPECT_EQ((*loaded)->authority.device_token, std::optional<std::string>("dev-tok"));
    EXPECT_EQ((*loaded)->authority.display_id, "disp-9");
}

TEST(LinkOverUnloadableFile, WhenTheFileCannotBeMovedOrTheSaveFailsTheFileStaysInPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> prepare;
        std::function<std::string(const fs::path& dir)> expected_error;
    };
    // Mode 0555 takes away the write permission on the folder that a rename needs, so the first
    // step already fails. In the second case the move works, but a folder stands where the
    // temporary file should be written, so the save fails after it.
    const std::vector<Case> cases = {
        {"folder not writable", [](const fs::path& dir) { ::chmod(dir.c_str(), 0555); },
         [](const fs::path& dir) {
             return "writing linked config: moving " + (dir / "config.toml").string() +
                    " aside: permission denied (os error 13)";
         }},
        // Moved aside, then the save fails: the file goes back.
        {"save fails after the move",
         [](const fs::path& dir) { fs::create_directory(dir / "config.toml.tmp"); },
         [](const fs::path& dir) {
             return "writing linked config: writing " + (dir / "config.toml.tmp").string() +
                    ": is a directory (os error 21)";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the mode or the extra folder one case leaves does not reach
        // the next.
        const OperatorFolder folder;
        c.prepare(folder.path());
        const json report = folder.link_without_file_privileges();
        EXPECT_EQ(report.value("link", ""), c.expected_error(folder.path()));
        EXPECT_EQ(report.value("config_held", true), false);
        EXPECT_EQ(report.value("config_error", ""), "reading config.toml: permission denied (os error 13)");
        EXPECT_EQ(report.value("woken", true), false);
        // Holds for the second case too: a move that was undone is not logged as a file kept
        // aside.
        EXPECT_EQ(report.value("logs", "?"), "");
        EXPECT_TRUE(folder.kept_aside().empty());
        OperatorFolder::expect_operators_file_at(folder.config_path());
    }
}

TEST(LinkOverUnloadableFile, AFolderInTheFilesPlaceIsLeftWhereItIs) {
    const TempDir dir;
    const fs::path config_path = dir.path() / "config.toml";
    // The inner folder shows at the end that the contents were left alone, not just that some
    // folder is still there.
    fs::create_directories(config_path / "inside");
    Shared shared(config_path);
    auto linked = shared.link(StatusResponse{"claimed", 3000, "dev-tok", "disp-9"});
    ASSERT_FALSE(linked);
    // The error names the final rename and not a move aside: the link went as far as putting the
    // new file in place.
    EXPECT_EQ(linked.error().one_line(), "writing linked config: renaming into " + config_path.string() +
                                             ": is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(config_path / "inside"));
    // Nothing else: the temporary, which holds the device token, went with the failed rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}


// A configuration whose name leaves no room for the ".unreadable-<ms>" ending
// is still moved aside, under a name cut short to fit, and the link saves.
TEST(LinkOverUnloadableFile, AFileWithALongNameIsMovedAsideUnderAShorterName) {
    const TempDir dir;
    // pathconf gives -1 when there is no limit or it cannot tell; 255 is used then.
    const auto told = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    const std::size_t name_max = told > 0 ? static_cast<std::size_t>(told) : 255;
    // With the 5 characters of ".toml" the name is exactly as long as allowed: 250 + 5 = 255 for a
    // limit of 255.
    const std::string stem(name_max - 5, 'c');
    const fs::path config_path = dir.path() / (stem + ".toml");
    std::ofstream(config_path) << kUnloadable;
    Shared shared(config_path);
    auto linked = shared.link(StatusResponse{"claimed", 3000, "dev-tok", "disp-9"});
    ASSERT_TRUE(linked) << linked.error().one_line();

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path() != config_path) aside.push_back(entry.path());
    // Counts everything beside the configuration, so a temporary left behind would fail here as
    // well.
    ASSERT_EQ(aside.size(), 1u);
    const std::string name = aside.front().filename().string();
    EXPECT_LE(name.size(), name_max);
    // The cut falls on the run of c's, while ".toml" and the ending stay whole. With a limit of
    // 255 and a 13-digit number, ".toml.unreadable-" and the digits take 30 characters and leave
    // 225 for the c's.
    EXPECT_TRUE(std::regex_match(name, std::regex("c+\\.toml\\.unreadable-\\d+"))) << name;
    EXPECT_EQ(read_file(aside.front()), kUnloadable);
    EXPECT_NE(read_file(config_path).find("disp-9"), std::string::npos);
}

}  // namespace
