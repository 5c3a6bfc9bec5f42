/*
 * Runs the built program as a child process in serve mode and judges it from outside: by its exit
 * code, its two output streams and the lock file it leaves in a private configuration directory.
 * The tests write a configuration, start the bridge, wait for a line that marks how far it got,
 * and only then look at files or send signals. That wait is what makes the later checks sound,
 * because the bridge runs concurrently with the test. A bridge that got as far as waiting is ended
 * with SIGINT and must exit with 0, while a refused or failed start must end by itself with 1.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "runtime_test_support/running_program.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::run_program;
using test_support::RunningProgram;

// Upper bound for each wait on a line printed during a start, not a pause that is always spent in
// full.
constexpr auto kStartLimit = 20s;

// Reads the bytes unchanged, so CR and invalid UTF-8 survive for comparison. A file that cannot be
// opened gives "", which then fails the caller's comparison instead of throwing.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so a
// program started next reads the complete text. The parent directory must already exist, and a
// failed write is not reported.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The program in serve mode with a private configuration directory.
class ServeMode : public testing::Test {
protected:
    // Both directories lie under dir_, so the lock file does too, and a bridge running for real on
    // this machine cannot collide with the test. NO_COLOR keeps colour codes out of lines that are
    // matched literally.
    [[nodiscard]] std::map<std::string, std::string> environment() const {
        return {{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
                {"HOME", (dir_.path() / "home").string()},
                {"NO_COLOR", "1"}};
    }
    // Has to agree with XDG_CONFIG_HOME in environment(), which is where the bridge puts its lock.
    [[nodiscard]] std::filesystem::path lock_file() const {
        return dir_.path() / "xdg/ra-zizerov/ra-zizerov.lock";
    }
    // Lies beside the xdg directory, not inside it, so each start names the file with --config.
    [[nodiscard]] std::filesystem::path config(const std::string& name = "bridge.toml") const {
        return dir_.path() / name;
    }

    // A configuration the supervisor waits on (no authority), with the page off.
    std::filesystem::path quiet_config(const std::string& name = "bridge.toml") const {
        // With the page off no port is bound, so two such bridges can run side by side and only
        // the lock can come between them.
        write_text(config(name), "mode = \"generate\"\n[authority]\nurl = \"\"\n[web]\nenabled = false\n");
        return config(name);
    }

    // Interrupts a running bridge and expects the orderly end.
    // Sends SIGINT until the bridge says it heard it. ThreadSanitizer's runtime
    // holds a signal that lands on a thread parked in a wait it does not
    // intercept (std::atomic::wait's futex) until that thread wakes; an
    // operator whose first Ctrl-C went unanswered would press it again.
    static bool interrupt_until_heard(RunningProgram& bridge) {
        // At most five signals, each followed by up to 3 s of waiting, so 15 s in all. A repeat
        // that arrives after an earlier one was heard does no harm, as the bridge ignores
        // interrupts while it shuts down.
        for (int attempt = 0; attempt < 5; ++attempt) {
            bridge.send_signal(SIGINT);
            if (bridge.wait_for_output("shutdown requested", 3s)) return true;
        }
        return false;
    }

    // The count of exactly one also covers the case where several signals were sent: the request
    // may be announced only once.
    static void interrupt_and_expect_clean_exit(RunningProgram& bridge) {
        EXPECT_TRUE(interrupt_until_heard(bridge)) << bridge.out();
        EXPECT_EQ(bridge.wait_exit(15s), std::optional<int>(0)) << bridge.out() << bridge.err();
        EXPECT_EQ(bridge.count("INFO bv_gateway: shutdown requested"), 1U) << bridge.out();
    }

    // googletest builds a new fixture object for each test, so no test sees another's lock or
    // configuration.
    test_support::TempDir dir_;
};

// True when nobody holds the lock on `path`.
bool lock_is_free(const std::filesystem::path& path) {
    // Opened without O_CREAT, so a missing file yields false just as a held one does. A true
    // result therefore also proves that the lock file exists.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock fail at once instead of blocking the test. The lock taken here as
    // a probe goes away again when the descriptor is closed.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

TEST_F(ServeMode, SecondBridgeIsRefusedAndTheFirstKeepsItsLine) {
    RunningProgram first(RZ_PROGRAM, {"--config", quiet_config().string()}, environment());
    ASSERT_TRUE(first.wait_for_output("waiting for configuration", kStartLimit))
        << first.out() << first.err();
    // The holder's line names its process and the resolved path of its binary, for example "pid
    // 4242 · /build/ra-zizerov" and a newline. It is kept to show later that neither a refusal,
    // nor a bridge beside it, nor the holder's own exit changes it.
    const std::string holder_line = read_text(lock_file());
    EXPECT_EQ(holder_line, "pid " + std::to_string(first.pid()) + " \u00b7 " +
                               std::filesystem::canonical(RZ_PROGRAM).string() + "\n");

    // Another configuration file still meets the same lock.
    const auto second =
        run_program(RZ_PROGRAM, {"--config", quiet_config("other.toml").string()}, environment());
    EXPECT_EQ(second.exit_code, 1);
    // The whole of standard error is compared, so an extra line would fail too. The substr drops
    // the newline of the holder's line, which is quoted inside the parentheses.
    EXPECT_EQ(
        second.err,
        "Error: another Brenovalt bridge is already running on this machine (held by " +
            holder_line.substr(0, holder_line.size() - 1) +
            "). Two bridges drive the same MIDI port and audio device at once \u2014 the receiver gets "
            "interleaved timecode and the authority gets one source contradicting itself. Stop the other "
            "bridge first, or pass --allow-multiple if you really mean to run two (separate displays on "
            "separate hardware).\nLock: " +
            lock_file().string() + "\n");
    EXPECT_EQ(second.out.find("bv_gateway"), std::string::npos) << "refused before anything started";
    EXPECT_EQ(read_text(lock_file()), holder_line);

    // --allow-multiple runs beside the holder, warning first, and leaves its file alone.
    RunningProgram beside(RZ_PROGRAM, {"--config", quiet_config("other.toml").string(), "--allow-multiple"},
                          environment());
    ASSERT_TRUE(beside.wait_for_output("waiting for configuration", kStartLimit)) << beside.out();
    // Equal positions mean that the first warning of the run is this one. Should the text be
    // missing altogether, the next check fails, since npos is not less than any position.
    EXPECT_EQ(
        beside.out().find(" WARN bv_gateway: --allow-multiple: the single-bridge guard is off. Two bridges "
                          "sharing a MIDI port or audio device will interleave timecode on it.\n"),
        beside.out().find(" WARN "))
        << beside.out();
    EXPECT_LT(beside.out().find("--allow-multiple"), beside.out().find('\n')) << "the first line";
    interrupt_and_expect_clean_exit(beside);
    EXPECT_EQ(read_text(lock_file()), holder_line);

    interrupt_and_expect_clean_exit(first);
    // Released, not deleted: the line stays for the next holder to replace.
    EXPECT_TRUE(lock_is_free(lock_file()));
    EXPECT_EQ(read_text(lock_file()), holder_line);
}

TEST_F(ServeMode, LockFileStates) {
    struct Case {
        const char* name;
        // Also steers the case: text with "pid 999999" counts as left by a dead process and the
        // bridge must start, while any other text is put under a lock held by the test.
        const char* left_behind;  // nullptr: no file
        const char* held_by;      // the refusal's holder text, nullptr: none
    };
    const Case cases[] = {
        {"fresh machine", nullptr, nullptr},
        {"crashed holder with a longer line",
         "pid 999999 \u00b7 /some/very/long/path/to/an/older/ra-zizerov/binary/that/crashed\n", nullptr},
        {"blank holder file", "  \n", nullptr},
        {"holder line with CR and blanks", "  pid 7 \u00b7 /x/ra-zizerov \r\nsecond line\n",
         "pid 7 \u00b7 /x/ra-zizerov"},
        {"holder file not UTF-8", "pid 7 \xff\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                                                        {"HOME", (dir.path() / "home").string()},
                                                        {"NO_COLOR", "1"}};
        const auto lock = dir.path() / "xdg/ra-zizerov/ra-zizerov.lock";
        // The fresh machine skips this, so there the bridge has to create the directory itself.
        if (c.left_behind) {
            std::filesystem::create_directories(lock.parent_path());
            write_text(lock, c.left_behind);
        }
        write_text(dir.path() / "bridge.toml",
                   "mode = \"generate\"\n[authority]\nurl = \"\"\n[web]\nenabled = false\n");

        if (c.held_by ||
            (c.left_behind && std::string(c.left_behind).find("pid 999999") == std::string::npos)) {
            // Someone else holds the file: the refusal shows its first line, or nothing.
            const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // The test process itself holds the lock until run_program has returned. What refuses
            // the bridge is this lock and not the text in the file, which may name no process at
            // all.
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            const auto refused =
                run_program(RZ_PROGRAM, {"--config", (dir.path() / "bridge.toml").string()}, env);
            ::close(fd);
            EXPECT_EQ(refused.exit_code, 1);
            // The CR case expects "(held by pid 7 · /x/ra-zizerov)", with blanks, CR and second
            // line gone. The blank and non-UTF-8 files expect no parentheses, so "machine" is
            // followed directly by ". Two bridges".
            const std::string expected_start =
                std::string("Error: another Brenovalt bridge is already running on this machine") +
                (c.held_by ? std::string(" (held by ") + c.held_by + ")" : std::string()) + ". Two bridges";
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(refused.err.rfind(expected_start, 0), 0U) << refused.err;
            EXPECT_EQ(read_text(lock), c.left_behind);
            continue;
        }

        RunningProgram bridge(RZ_PROGRAM, {"--config", (dir.path() / "bridge.toml").string()}, env);
        ASSERT_TRUE(bridge.wait_for_output("waiting for configuration", kStartLimit)) << bridge.out();
        // An exact match shows that the crashed holder's longer line was cut away and left no tail
        // behind the new, shorter one.
        EXPECT_EQ(read_text(lock), "pid " + std::to_string(bridge.pid()) + " \u00b7 " +
                                       std::filesystem::canonical(RZ_PROGRAM).string() + "\n");
        interrupt_and_expect_clean_exit(bridge);
    }
}

TEST_F(ServeMode, AllowMultipleTakesNoLock) {
    RunningProgram bridge(RZ_PROGRAM, {"--allow-multiple", "--config", quiet_config().string()},
                          environment());
    ASSERT_TRUE(bridge.wait_for_output("waiting for configuration", kStartLimit)) << bridge.out();
    // Checks the directory and not just the file: with the guard off, not even the lock's parent
    // may be created.
    EXPECT_FALSE(std::filesystem::exists(lock_file().parent_path()));
    interrupt_and_expect_clean_exit(bridge);
}

// Without a configuration file the page comes up on its default address,
// unless another program already holds that port on this machine.
TEST_F(ServeMode, SetupModeAndUnusableConfigurationServeTheDefaultPage) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string expected;
        bool fifo = false;  // a FIFO that nobody writes stands at the path instead
    };
    // The loop adds 49,999 times ".a", giving a key of 50,000 parts. The expected column 254,
    // counted from 1, is the dot after the 127th part, so parsing must stop there and not descend
    // through the rest.
    std::string deep_key = "a";
    for (int part = 1; part < 50'000; ++part)
        deep_key += ".a";
    const Case cases[] = {
        {"no file", std::nullopt,
         " INFO bv_gateway: no config at " + config().string() + " \u2014 setup mode\n"},
        {"syntax error", "mode = \n",
         " ERROR bv_gateway: config unusable: parsing " + config().string() + ": "},
        {"not UTF-8", "mode = \"\xff\"\n",
         " ERROR bv_gateway: config unusable: reading " + config().string() +
             ": stream did not contain valid UTF-8\n"},
        {"nested too deep", deep_key + " = 1\n",
         " ERROR bv_gateway: config unusable: parsing " + config().string() +
             ": TOML parse error at line 1, column 254"},
        {"FIFO", std::nullopt,
         " ERROR bv_gateway: config unusable: reading " + config().string() +
             ": not a regular file but a FIFO\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. The FIFO case needs this as well, because mkfifo
        // fails when something already stands at the path.
        std::filesystem::remove(config());
        if (c.file) write_text(config(), *c.file);
        if (c.fifo) {
            // A plain open for reading blocks on a FIFO that has no writer, so a bridge that did
            // not look at the file type first would hang here and never print the expected line.
            ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
        }
        RunningProgram bridge(RZ_PROGRAM, {"--config", config().string()}, environment());
        // Checked before the page, because the complaint about the configuration must appear
        // whether or not the default port is free.
        ASSERT_TRUE(bridge.wait_for_output(c.expected, kStartLimit)) << bridge.out();
        const bool served = bridge.wait_for_output("waiting for configuration", kStartLimit);
        if (!served) {
            // The default port was taken: the start fails and says so.
            EXPECT_EQ(bridge.wait_exit(15s), std::optional<int>(1));
            EXPECT_EQ(bridge.err().rfind("Error: ", 0), 0U) << bridge.err();
            continue;
        }
        EXPECT_NE(bridge.out().find(" INFO bv_gateway_runtime::web: local page: http://127.0.0.1:9130/\n"),
                  std::string::npos)
            << bridge.out();
        interrupt_and_expect_clean_exit(bridge);
        EXPECT_EQ(bridge.count("session unavailable"), 0U);
    }
}

TEST_F(ServeMode, DisabledPageAndWaitingForConfiguration) {
    // Valid TOML with problems: the supervisor waits, exactly as without a file.
    write_text(config(), "mode = \"generate\"\n[authority]\nurl = \"http://x\"\n[web]\nenabled = false\n");
    RunningProgram bridge(RZ_PROGRAM, {"--config", config().string()}, environment());
    ASSERT_TRUE(bridge.wait_for_output("waiting for configuration", kStartLimit)) << bridge.out();
    EXPECT_NE(bridge.out().find(" INFO bv_gateway: local page disabled by config (web.enabled = false)\n"),
              std::string::npos);
    EXPECT_EQ(bridge.out().find("local page: http"), std::string::npos);
    // A second interrupt during the orderly end is ignored, not fatal.
    ASSERT_TRUE(interrupt_until_heard(bridge)) << bridge.out();
    // Sent only after the first request was seen in the output, so it cannot be taken for the
    // first. Exit code 0 then shows that it neither killed the bridge nor changed the result.
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait_exit(15s), std::optional<int>(0)) << bridge.out() << bridge.err();
    EXPECT_EQ(bridge.count("shutdown requested"), 1U);
    EXPECT_EQ(bridge.count("waiting for configuration"), 1U);
}

TEST_F(ServeMode, PageBindFailureEndsTheStartAndReleasesTheLock) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one and getsockname reads it back
    // below. The socket stays open until the bridge has ended, which keeps the port occupied
    // throughout.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    // Written by hand because quiet_config() switches the page off, and then nothing would be
    // bound.
    write_text(config(),
               "mode = \"generate\"\n[authority]\nurl = \"\"\n[web]\nbind = \"127.0.0.1\"\nport = " +
                   std::to_string(port) + "\n");
    const auto result = run_program(RZ_PROGRAM, {"--config", config().string()}, environment());
    ::close(taken);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: Address already in use\n\nCaused by:\n    binding 127.0.0.1:" +
                              std::to_string(port) + "\n");
    // True only if the file exists, so the lock was taken before the bind failed and was let go
    // when the program ended.
    EXPECT_TRUE(lock_is_free(lock_file()));
    EXPECT_EQ(result.out.find("waiting for configuration"), std::string::npos);
}

}  // namespace
