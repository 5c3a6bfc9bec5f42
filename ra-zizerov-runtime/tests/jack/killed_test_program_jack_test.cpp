// Nothing a test started outlives its test program, however the program
// ends: here it is killed mid-run (SIGKILL, as CTest's time-out does) while
// it holds a stopped JACK server, programs in process groups of their own,
// a peer, and a run in namespaces that holds the same.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common_test_support/child_process.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/jack_server.hpp"
#include "private_shm.hpp"
#include "runtime_test_support/running_program.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kHolder = "KilledTestProgram.DISABLED_HoldsWhatItStartedUntilKilled";

// A process as /proc shows it; the start time tells it from a later one
// that got its number.
struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    unsigned long long started = 0;
    std::string name;
};

std::optional<Process> read_process(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    Process process;
    process.pid = pid;
    process.name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> field;
    for (std::string value; fields >> value;)
        field.push_back(value);
    // From the state on: state, parent, ..., the start time is the 20th.
    if (field.size() < 20) return std::nullopt;
    process.state = field[0][0];
    process.parent = std::stoi(field[1]);
    process.started = std::stoull(field[19]);
    return process;
}

// `root` and everything below it.
std::vector<Process> tree_of(pid_t root) {
    std::vector<Process> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto process = read_process(std::stoi(name))) all.push_back(*process);
    }
    std::vector<Process> tree;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        for (const auto& process : all) {
            if (process.pid == pid) tree.push_back(process);
            if (process.parent == pid) pending.push_back(process.pid);
        }
    }
    return tree;
}

// Whether the process still runs (a zombie has ended).
bool lives(const Process& process) {
    const auto now = read_process(process.pid);
    return now && now->started == process.started && now->state != 'Z';
}

std::string listed(const std::vector<Process>& processes) {
    std::string text;
    for (const auto& process : processes)
        text += "\n  " + std::to_string(process.pid) + " " + process.state + " " + process.name;
    return text;
}

// Starts what tests start, says so, and waits to be killed. In namespaces
// (the second time round) it holds the same and stops there.
TEST(KilledTestProgram, DISABLED_HoldsWhatItStartedUntilKilled) {
    test_support::JackServer server;
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    test_support::RunningProgram own_group("/bin/sleep", {"600"}, {});
    ASSERT_TRUE(own_group.started());
    test_support::ChildProcess peer({"/bin/sleep", "600"}, [](const std::string&) {});
    std::unique_ptr<test_support::RunningProgram> inner;
    if (!test_support::in_private_shm()) {
        std::map<std::string, std::string> environment{{test_support::kPrivateShmVariable, "1"}};
        for (const char* name : {"PATH", "HOME", "TMPDIR"})
            if (const char* value = std::getenv(name)) environment[name] = value;
        inner = std::make_unique<test_support::RunningProgram>(
            "/usr/bin/unshare",
            test_support::with_private_shm({std::filesystem::read_symlink("/proc/self/exe").string(),
                                            "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kHolder}),
            environment);
        ASSERT_TRUE(inner->wait_for_output("HOLDING\n", 60s)) << inner->out() << inner->err();
    }
    std::printf("HOLDING\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(600s);
}

TEST(KilledTestProgram, LeavesNothingRunning) {
    if (auto why = test_support::private_shm_unavailable()) GTEST_SKIP() << *why;
    // Orphans come to this process, which reaps them, instead of to a first
    // process that might leave them as zombies.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test_support::RunningProgram holder(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {"--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kHolder},
        {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}});
    ASSERT_TRUE(holder.wait_for_output("HOLDING\n", 90s)) << holder.out() << holder.err();
    const auto tree = tree_of(holder.pid());
    // Killed alone, as CTest kills a test that runs out of time (the
    // holder's destructor would end its process group).
    holder.send_signal(SIGKILL);
    EXPECT_TRUE(holder.wait_exit(10s));

    const auto count = [&](const std::string& name, char state) {
        return std::count_if(tree.begin(), tree.end(),
                             [&](const Process& p) { return p.name == name && (state == 0 || p.state == state); });
    };
    // Both stopped servers, both programs of their own group and both peers,
    // beside the namespaces' shell and the program within.
    EXPECT_EQ(count("jackd", 'T'), 2) << listed(tree);
    EXPECT_EQ(count("sleep", 0), 4) << listed(tree);
    EXPECT_EQ(count("sh", 0), 1) << listed(tree);

    std::vector<Process> survivors;
    const bool all_ended = test_support::eventually(
        [&] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            survivors.clear();
            std::copy_if(tree.begin(), tree.end(), std::back_inserter(survivors), lives);
            return survivors.empty();
        },
        10s, 20ms);
    EXPECT_TRUE(all_ended) << "still running:" << listed(survivors);
    // Whatever survived is not left behind for the next test.
    for (const auto& process : survivors) {
        ::kill(process.pid, SIGCONT);
        ::kill(process.pid, SIGKILL);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
