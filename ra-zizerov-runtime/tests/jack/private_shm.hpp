#pragma once

// Tests that stop or kill a JACK server run in mount and user namespaces of
// their own with a fresh tmpfs on /dev/shm: JACK keeps its table of servers
// (8 rows, and a killed server keeps its row) and its sockets there, so such
// a test neither sees nor disturbs the servers of the machine. A PID
// namespace around them ends whatever they started with them.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime_test_support/running_program.hpp"

extern char** environ;

namespace test_support {

inline constexpr const char* kPrivateShmVariable = "RZ_PRIVATE_SHM";

// Whether this process runs inside such namespaces (started by run_in_private_shm).
inline bool in_private_shm() {
    const char* set = std::getenv(kPrivateShmVariable);
    return set != nullptr && std::string(set) == "1";
}

// How the namespaces are made. A test that needs what a show machine's audio
// user may do (lock memory, real-time threads) keeps the caller's privileges
// when the caller is root; otherwise the caller's user runs in a user
// namespace of its own, where locking a large area fails at once.
enum class ShmPrivileges : std::uint8_t { UserNamespace, KeptWhenRoot };

// The arguments of unshare that run `command` with a private /dev/shm, as
// the caller's user and group (or, when asked and the caller is root, with
// the caller's privileges), in a PID namespace of its own: whatever ends
// the command's run (its end, its crash, unshare or this process killed),
// the kernel kills everything started in there, a stopped JACK server or a
// bridge the command left behind included. The namespace's first process
// is the shell, so that the command gets the signals a process is sent
// outside one (a namespace's first process ignores those it has no
// handler for, its own abort() included); the shell's exit status is the
// command's, 128 + the signal's number when a signal ended it.
inline std::vector<std::string> with_private_shm(std::vector<std::string> command,
                                                 ShmPrivileges privileges = ShmPrivileges::UserNamespace) {
    std::vector<std::string> wrapped;
    if (privileges == ShmPrivileges::KeptWhenRoot && ::geteuid() == 0) {
        wrapped = {"--mount", "--propagation", "private", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                   "/usr/bin/mount -t tmpfs -o mode=1777 tmpfs /dev/shm && \"$@\"", "private-shm"};
    } else {
        wrapped = {"--user", "--map-root-user", "--mount", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                   "/usr/bin/mount -t tmpfs -o mode=1777 tmpfs /dev/shm && /usr/bin/unshare --user --map-user=" +
                       std::to_string(::getuid()) + " --map-group=" + std::to_string(::getgid()) + " -- \"$@\"",
                   "private-shm"};
    }
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

// Why namespaces with a private /dev/shm cannot be made here, or none.
inline std::optional<std::string> private_shm_unavailable(ShmPrivileges privileges = ShmPrivileges::UserNamespace) {
    const auto probe =
        run_program("/usr/bin/unshare", with_private_shm({"/bin/sh", "-c", "ls -A /dev/shm | wc -l"}, privileges), {},
                    std::chrono::seconds(10));
    if (probe.exit_code == 0 && probe.out == "0\n") return std::nullopt;
    return "no private /dev/shm in mount and PID namespaces here: " + probe.err;
}

// How a run ended, for a failure message.
inline std::string outcome(const ProgramResult& result) {
    if (result.timed_out) return "ran out of time";
    if (result.signal != 0) return "was ended by signal " + std::to_string(result.signal);
    if (result.exit_code > 128) return "was ended by signal " + std::to_string(result.exit_code - 128);
    return "exited with status " + std::to_string(result.exit_code);
}

// Runs the disabled test `inner` ("Suite.DISABLED_Name") of this program in
// namespaces with a private /dev/shm and reports its outcome as this test's.
inline void run_in_private_shm(const std::string& inner, std::chrono::seconds limit,
                               ShmPrivileges privileges = ShmPrivileges::UserNamespace) {
    if (auto why = private_shm_unavailable(privileges)) GTEST_SKIP() << *why;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment[kPrivateShmVariable] = "1";
    const auto result = run_program(
        "/usr/bin/unshare",
        with_private_shm({self.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + inner}, privileges),
        environment, limit);
    EXPECT_FALSE(result.timed_out);
    const bool passed = result.exit_code == 0 && result.out.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(passed) << "the run in namespaces " << outcome(result) << ":\n" << result.out << result.err;
    // The inner run's figures, for the log of this one.
    for (std::size_t at = result.out.find("[figures]"); at != std::string::npos;
         at = result.out.find("[figures]", at + 1))
        std::printf("%s\n", result.out.substr(at, result.out.find('\n', at) - at).c_str());
}

}  // namespace test_support
