#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/command_line.hpp"
#include "common/broken_invariant.hpp"
#include "common/log_setup.hpp"
#include "dispatch.hpp"

namespace {

int run(int argc, char** argv) {
    common::log::install(common::log::LogSettings::from_environment());

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bv_gateway::cli::ParseOutcome parsed =
        bv_gateway::cli::parse(arguments, bv_gateway::cli::process_environment());
    if (const auto* help = std::get_if<bv_gateway::cli::HelpRequest>(&parsed)) {
        fmt::print(stdout, "{}", help->text);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (const auto* usage = std::get_if<bv_gateway::cli::UsageError>(&parsed)) {
        fmt::print(stderr, "{}", usage->text);
        return 2;
    }

    const common::Status outcome = bv_gateway::dispatch(std::get<bv_gateway::cli::Cli>(parsed));
    std::fflush(stdout);
    if (outcome) return 0;
    fmt::print(stderr, "{}\n", outcome.error().report());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const common::BrokenInvariant& stop) {
        std::fflush(stdout);
        fmt::print(stderr, "{}\n", stop.what());
        std::fflush(stderr);
        std::abort();
    }
}
