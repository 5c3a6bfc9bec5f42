/*
 * Process entry: prepares streams and logging, parses the arguments, dispatches the command and
 * maps the result to an exit code: 0 for success, 1 for a failed command or undelivered help, 2
 * for a usage error. A broken invariant aborts the process instead.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "common/broken_invariant.hpp"
#include "common/log_setup.hpp"
#include "dispatch.hpp"
#include "standard_streams.hpp"

namespace {

// Writes all of `text` and flushes; false when the stream refuses it.
bool write_all(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

int run(int argc, char** argv) {
    bv_gateway::settle_standard_streams();
    common::log::install(common::log::LogSettings::from_environment());

    // Skips the program name; with argc 0 the range is empty and does not start past its end.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bv_gateway::cli::ParseOutcome parsed =
        bv_gateway::cli::parse(arguments, bv_gateway::cli::process_environment());
    if (const auto* help = std::get_if<bv_gateway::cli::HelpRequest>(&parsed)) {
        // Help that never reached its reader is not a success.
        return write_all(stdout, help->text) ? 0 : 1;
    }
    if (const auto* usage = std::get_if<bv_gateway::cli::UsageError>(&parsed)) {
        write_all(stderr, usage->text);
        return 2;
    }

    const common::Status outcome = bv_gateway::dispatch(std::get<bv_gateway::cli::Cli>(parsed));
    // Flushed first so that earlier output precedes the error report on a shared terminal.
    std::fflush(stdout);
    if (outcome) return 0;
    write_all(stderr, outcome.error().report() + "\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const common::BrokenInvariant& stop) {
        // std::abort need not flush open streams, so buffered output is written out before it.
        std::fflush(stdout);
        write_all(stderr, std::string(stop.what()) + "\n");
        std::abort();
    }
}
