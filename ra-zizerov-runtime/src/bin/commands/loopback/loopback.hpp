#pragma once

#include "cli/command_line.hpp"
#include "common/result.hpp"

namespace bv_gateway::commands {

// The hardware loopback bench: the demo show out of one leg (MTC or LTC),
// tracked back in on another on the same manual clock, a residual sample
// every 200 ms, then a report and four verdicts; fails when any verdict does.
common::Status loopback(const cli::Loopback& options);

}  // namespace bv_gateway::commands
