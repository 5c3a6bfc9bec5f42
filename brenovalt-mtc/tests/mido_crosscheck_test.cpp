// The bytes we emit and read, checked by an independent MIDI parser (mido).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brenovalt_mtc/qf.hpp"
#include "brenovalt_mtc/rate_code.hpp"
#include "brenovalt_mtc/sysex.hpp"

namespace brenovalt_mtc {
namespace {

// exit_status stays -1 unless the child exits normally, so a pipe that fails to open and a child
// killed by a signal both fail the test's check for 0.
struct PythonRun {
    int exit_status = -1;
    std::string output;
};

PythonRun run_checker(const std::filesystem::path& input) {
    // Standard error is folded into the pipe, so whatever the script prints on failure lands in
    // output and is shown by the assertion. The time limit turns a hung script into a non-zero
    // exit.
    const std::string command =
        fmt::format("timeout 60 {} {}/mido_crosscheck.py {} 2>&1", RZ_PYTHON, RZ_TEST_DIR, input.string());
    PythonRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> chunk{};
    // A line longer than 4095 characters arrives in several pieces, which the appending joins
    // again. Reading to the end before pclose keeps the child from blocking on a full pipe.
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr)
        run.output += chunk.data();
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A full frame as the output engine writes it: hours cut to five bits.
std::vector<std::uint8_t> full_frame(const Timecode& tc) {
    // The sixth byte holds the rate code above the five hour bits: 01:00:00:00 at code 3 gives 3 *
    // 32 + 1 = 0x61.
    return {0xF0,       0x7F,
            0x7F,       0x01,
            0x01,       static_cast<std::uint8_t>(mtc_rate_code(tc.rate) * 32 + (tc.hours & 0x1F)),
            tc.minutes, tc.seconds,
            tc.frames,  0xF7};
}

struct QfRun {
    Timecode start;
    int seconds;  // length of the run
};

TEST(MidoCrossCheck, QuarterFramesAndFullFramesParseAsSent) {
    // Each run starts just before a rollover and is long enough to pass it.
    std::vector<QfRun> runs;
    for (FrameRate rate : {FrameRate::Fps24, FrameRate::Fps25, FrameRate::Fps2997Df, FrameRate::Fps2997Ndf,
                           FrameRate::Fps30}) {
        runs.push_back({{rate, 0, 8, 59, 0}, 150});  // minutes 9, 10 and 11 begin
        runs.push_back({{rate, 15, 59, 59, 1}, 3});  // hours bit 4 sets
        runs.push_back({{rate, 23, 59, 58, 0}, 4});  // the day wraps
        runs.push_back({{rate, 0, 39, 59, 5}, 62});  // odd frames across a tenth minute and the next
    }
    std::vector<Timecode> frames;
    for (const QfRun& run : runs)
        frames.push_back(run.start);
    // The first label after a dropped pair, then a tenth minute, where nothing is dropped.
    frames.push_back({FrameRate::Fps2997Df, 0, 1, 0, 2});
    frames.push_back({FrameRate::Fps2997Df, 0, 10, 0, 0});
    frames.push_back({FrameRate::Fps30, 1, 0, 0, 0});

    // The process id keeps test processes running at the same time from sharing a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("brenovalt_mtc_mido_{}.txt", getpid());
    std::size_t cycles = 0;
    {
        // The inner scope closes the stream, and so flushes it, before the checker opens the file.
        std::ofstream out(path);
        for (const QfRun& run : runs) {
            QfEncoder encoder{run.start, 0};
            // A cycle covers two frames, so 150 s at 25 makes 1875 cycles. An odd frame total is
            // cut down: 3 s at 25 is 75 frames and 37 cycles.
            const std::size_t run_cycles =
                static_cast<std::size_t>(run.seconds) * nominal_fps(run.start.rate) / 2;
            cycles += run_cycles;
            out << fmt::format("qf {} {} {} {} {}", run.start.rate, run.start.hours, run.start.minutes,
                               run.start.seconds, run.start.frames);
            for (std::size_t i = 0; i < run_cycles * 8; ++i)
                out << fmt::format(" {:02x}", encoder.next());
            out << '\n';
        }
        for (const Timecode& tc : frames) {
            out << "sysex";
            for (std::uint8_t b : full_frame(tc))
                out << fmt::format(" {:02x}", b);
            out << '\n';
        }
    }
    const PythonRun result = run_checker(path);
    // Removed before the assertion, which returns from the test when it fails and would leave the
    // file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(result.exit_status, 0) << result.output;

    std::istringstream lines(result.output);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, fmt::format("qf runs={} cycles={}", runs.size(), cycles));
    // Output lines are matched to frames by position. The expected text comes from our decoder
    // rather than from tc, because 29.97NDF shares its rate code with 30 and reads back as 30.
    for (const Timecode& tc : frames) {
        ASSERT_TRUE(std::getline(lines, line)) << result.output;
        const std::vector<std::uint8_t> bytes = full_frame(tc);
        const std::optional<Timecode> ours = sysex::decode_full_frame(bytes);
        ASSERT_TRUE(ours.has_value()) << tc;
        EXPECT_EQ(line, fmt::format("sysex {} {} {} {} {}", ours->rate, ours->hours, ours->minutes,
                                    ours->seconds, ours->frames));
    }
    EXPECT_FALSE(std::getline(lines, line)) << "unexpected output: " << line;
}

}  // namespace
}  // namespace brenovalt_mtc
