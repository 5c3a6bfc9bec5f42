#pragma once

#include "cli/command_line.hpp"
#include "common/result.hpp"

namespace bv_gateway::commands {

// A live output bridge from command-line settings: one MIDI output at "30",
// the emitter thread and the authority session until Ctrl-C.
common::Status run_gateway(const cli::Run& options);

}  // namespace bv_gateway::commands
