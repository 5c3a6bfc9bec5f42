#pragma once

#include "cli/command_line.hpp"
#include "common/result.hpp"

namespace bv_gateway {

// Runs serve mode or the one subcommand of a parsed command line and gives
// its outcome unchanged.
[[nodiscard]] common::Status dispatch(const cli::Cli& cli);

}  // namespace bv_gateway
