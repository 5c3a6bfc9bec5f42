#pragma once

#include "cli/command_line.hpp"
#include "common/result.hpp"

namespace bv_gateway::commands {

// A source uplink from command-line settings: MTC from one MIDI input until
// Ctrl-C. The frame-rate label must already be known to be valid.
common::Status run_consume_cmd(const cli::Consume& options);

}  // namespace bv_gateway::commands
