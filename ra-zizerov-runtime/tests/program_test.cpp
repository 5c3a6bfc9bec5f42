/*
 * Runs the built program as a child process with chosen arguments and environment, then checks its
 * exit status and what it wrote to each stream. Most expectations are exact text, so a change of
 * wording in the program's messages shows up here. A shared set of valid arguments is extended by
 * single options to reach one particular failure at a time. The last test turns to the runner
 * itself and uses a shell to inspect the descriptors a child receives.
 */
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_test_support/running_program.hpp"

namespace {

using test_support::run_program;

// Holds the options `consume` needs to get past the argument parser, so a test that appends one
// bad option fails on that option and not on a missing one.
const std::vector<std::string> kConsume = {
    "consume", "--url",     "ws://127.0.0.1:9/", "--token",    "t", "--display-id",
    "d",       "--midi-in", "IAC Bus 1",         "--media-id", "m1"};

// Takes `base` by value, so appending to it leaves the shared kConsume untouched.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// A log line starts with its UTC time stamp.
bool has_log_line(const std::string& text) {
    // The stamp must stand at the start of the text or right after a newline, so a time quoted
    // within a line does not count. The optional escape sequence lets a dimmed, coloured stamp
    // match too.
    static const std::regex stamp(R"((^|\n)(\x1b\[2m)?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    return std::regex_search(text, stamp);
}

TEST(Program, ExitStatusesAndStreams) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        int exit_code;
        std::string out_starts;  // standard output starts with this ("" : is empty)
        std::string err;         // standard error, whole
    };
    const std::string usage_tail = "\n\nFor more information, try '--help'.\n";
    // The exit status tells the stages apart: 0 for help, 2 when the parser refuses the arguments,
    // 1 when the program fails after parsing. Labels are case-sensitive: "29.97ndf" is refused
    // here, while "29.97NDF" is accepted in a later test. In the serve row /dev/null is not a
    // directory, so creating one below it fails with error 20 on any user's machine.
    const Case cases[] = {
        {"help", {"--help"}, {{"BV_LOG", "trace"}}, 0, "Brenovalt Vudiduri Vodovi (plan-21).", ""},
        {"help subcommand", {"help", "loopback"}, {}, 0, "Hardware loopback bench (plan-21 §G2)", ""},
        {"subcommand help without its required options",
         {"consume", "-h"},
         {},
         0,
         "Consume external MTC",
         ""},
        {"usage error",
         {"run", "--url", "u", "--display-id", "d"},
         {{"BV_LOG", "trace"}},
         2,
         "",
         "error: the following required arguments were not provided:\n  --token <TOKEN>\n\nUsage: ra-zizerov "
         "run "
         "[OPTIONS] --url <URL> --token <TOKEN> --display-id <DISPLAY_ID>" +
             usage_tail},
        {"allow-multiple after a subcommand",
         {"demo", "--allow-multiple"},
         {},
         2,
         "",
         "error: unexpected argument '--allow-multiple' found\n\nUsage: ra-zizerov demo [OPTIONS]" +
             usage_tail},
        {"unknown frame-rate label",
         with(kConsume, {"--frame-rate", "29.97ndf"}),
         {},
         1,
         "",
         "Error: unknown frame rate label '29.97ndf'\n"},
        {"unknown loopback frame-rate label",
         {"--config", "/nonexistent/x.toml", "--allow-multiple", "loopback", "--frame-rate", "29.97"},
         {},
         1,
         "",
         "Error: unknown frame rate label '29.97'\n"},
        {"serve mode without a lock directory; a malformed filter says nothing",
         {},
         {{"BV_LOG", "=nonsense"}, {"XDG_CONFIG_HOME", "/dev/null"}},
         1,
         "",
         "Error: creating /dev/null/ra-zizerov\n\nCaused by:\n    not a directory (os error 20)\n"},
        {"refused listen time",
         {"sniff", "--seconds=-1"},
         {},
         1,
         "",
         "Error: invalid listen time -1: it must be a finite, non-negative number of seconds\n"},
        // Numbers quoted in errors in their shortest form.
        {"huge listen time",
         {"sniff", "--seconds", "1e300"},
         {},
         1,
         "",
         "Error: invalid listen time 1e300: it must be a finite, non-negative number of seconds\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run_program(RZ_PROGRAM, c.arguments, c.environment);
        // Ends the whole test, not just this row: a run that was cut off has no exit status of its
        // own to compare.
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        // Every string starts with "", so an empty expectation needs its own check for no output
        // at all.
        if (c.out_starts.empty()) {
            EXPECT_EQ(result.out, "");
        } else {
            EXPECT_TRUE(result.out.starts_with(c.out_starts)) << result.out;
        }
        EXPECT_EQ(result.err, c.err);
        // Standard output is matched only by its start, so this also catches a log line further
        // down, even in the rows that set BV_LOG to trace.
        EXPECT_FALSE(has_log_line(result.out + result.err));
    }
}

// A known label passes to the command, which then fails on its missing MIDI
// input instead (no JACK server by that name exists).
TEST(Program, KnownFrameRateReachesTheConsumeCommand) {
    // NO_COLOR keeps escape sequences out of the log line, which is matched below as one plain
    // string. The JACK variables keep the run from starting or finding a server, so the failure is
    // the same on every machine.
    const auto result =
        run_program(RZ_PROGRAM, with(kConsume, {"--frame-rate", "29.97NDF", "--manual-clock"}),
                    {{"NO_COLOR", "1"}, {"JACK_NO_START_SERVER", "1"}, {"JACK_DEFAULT_SERVER", "rz-none"}});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    // Exit status 1 alone would also fit a refused label; the absence of these words shows that
    // the label was accepted.
    EXPECT_EQ(result.err.find("frame rate"), std::string::npos) << result.err;
    // The warning shows that the command itself was entered before it failed.
    EXPECT_NE(result.out.find(
                  " WARN bv_gateway: running on the LOCAL clock (--manual-clock): reported clock quality "
                  "is fabricated \u2014 bench use only\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("MIDI input:"), std::string::npos);
}

// A number quoted in an error is written short, however large.
TEST(Program, HugeDemoDurationIsQuotedShort) {
    // At this size a double cannot register the added 3 seconds, so the sum is quoted as the same
    // 1e300 that was passed in.
    const auto result =
        run_program(RZ_PROGRAM, {"demo", "--dry-run", "--duration-s", "1e300"}, {{"NO_COLOR", "1"}});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: demo run time 1e300 s (start-in + duration + 3) is not a usable wait\n");
}

TEST(Program, HelpThatCannotBeWrittenIsAFailure) {
    // Writes to /dev/full fail with "no space left". The shell sets up the redirection and `exec`
    // then replaces it with the program, so the status and signal checked below are the program's
    // own.
    const auto result =
        run_program("/bin/sh", {"-c", std::string("exec '") + RZ_PROGRAM + "' --help >/dev/full"}, {});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.signal, 0);
}

TEST(Program, ArgumentsThatAreNotTextStillReachTheParser) {
    // The byte 0xE9 opens a three-byte UTF-8 sequence that never continues, so the string is
    // invalid. A path may hold such bytes, and --help then succeeds; an option that takes text
    // ends in a usage error with status 2.
    const std::string bad_utf8 = "caf\xe9";
    const auto as_path = run_program(RZ_PROGRAM, {"--config", bad_utf8, "--help"}, {});
    EXPECT_EQ(as_path.exit_code, 0);
    const auto as_text = run_program(RZ_PROGRAM, with(kConsume, {"--frame-rate", bad_utf8}), {});
    EXPECT_EQ(as_text.exit_code, 2);
    EXPECT_NE(as_text.err.find("error: invalid UTF-8 was detected in one or more arguments"),
              std::string::npos)
        << as_text.err;
}

// The program's output pipes reach it as standard output and error only:
// a write end left open elsewhere in the child (and so in any child another
// thread spawns meanwhile) would hold the streams open after the program exits.
TEST(RunProgram, TheChildHoldsItsOutputPipesOnlyAsItsStandardStreams) {
    // `$$` stays the shell's own process id even inside `$(...)`, so the loop inspects the shell's
    // descriptors and not those of readlink. It prints each number above 2 whose link names the
    // same pipe as descriptor 1 or 2; no output means no extra copy.
    const auto result = run_program(
        "/bin/sh",
        {"-c",
         "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] || continue; "
         "t=$(readlink \"$fd\") || continue; "
         "if [ \"$t\" = \"$(readlink /proc/$$/fd/1)\" ] || [ \"$t\" = \"$(readlink /proc/$$/fd/2)\" ]; "
         "then echo \"$n\"; fi; done"},
        {}, std::chrono::seconds(10));
    ASSERT_FALSE(result.timed_out);
    // A script that failed early could print nothing as well, so the empty output below means
    // something only after this check.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

}  // namespace
