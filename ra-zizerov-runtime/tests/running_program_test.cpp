// The test runner of child programs: how their ends are reported, and that no
// wait outlives its limit.
#include "runtime_test_support/running_program.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using test_support::run_program;
using test_support::RunningProgram;

TEST(RunProgram, ReportsHowTheProgramEnded) {
    struct Case {
        const char* script;
        std::chrono::milliseconds limit;
        int exit_code;
        int signal;
        bool timed_out;
    };
    const Case cases[] = {
        {"printf out; printf err >&2; exit 4", 20s, 4, 0, false},
        {"printf out; printf err >&2; kill -TERM $$", 20s, -1, SIGTERM, false},
        // Past the limit: first SIGTERM, then SIGKILL for one that ignores it.
        {"printf out; printf err >&2; exec sleep 600", 500ms, -1, SIGTERM, true},
        {"trap '' TERM; printf out; printf err >&2; exec sleep 600", 500ms, -1, SIGKILL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = run_program("/bin/sh", {"-c", c.script}, {}, c.limit);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.timed_out, c.timed_out);
        EXPECT_EQ(result.out, "out");
        EXPECT_EQ(result.err, "err");
    }
    EXPECT_EQ(run_program("/nonexistent/program", {}, {}).exit_code, -1);
}

// True once `pid` is gone or a zombie waiting for its new parent.
bool ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// What a program that runs out of time started ends with it (a browser that
// a hung driver started would otherwise go on eating the machine).
TEST(RunProgram, ATimedOutProgramsGroupEndsWithIt) {
    // The limit leaves a loaded machine time to start the shell and print.
    const auto result = run_program("/bin/sh", {"-c", "sleep 600 & echo $!; exec sleep 600"}, {}, 3s);
    EXPECT_TRUE(result.timed_out);
    ASSERT_FALSE(result.out.empty());
    const pid_t leftover = std::stoi(result.out);
    const bool gone = ended(leftover);
    if (!gone) ::kill(leftover, SIGKILL);
    EXPECT_TRUE(gone);
}

// A program that exits while something it started still holds its output
// streams: the exit is reported all the same, with what it wrote.
TEST(RunningProgramWait, AnExitIsReportedWhileALeftoverHoldsTheStreams) {
    RunningProgram program("/bin/sh", {"-c", "sleep 600 & echo $!; exit 3"}, {});
    ASSERT_TRUE(program.wait_for_output("\n", 10s)) << program.err();
    const pid_t leftover = std::stoi(program.out());
    const auto status = program.wait_exit(2s);
    ::kill(leftover, SIGKILL);
    EXPECT_EQ(status, std::optional<int>(3));
    EXPECT_EQ(program.exit_signal(), 0);
    EXPECT_EQ(program.out(), std::to_string(leftover) + "\n");
    EXPECT_EQ(program.wait_exit(1s), std::optional<int>(3)) << "asked again";
}

}  // namespace
