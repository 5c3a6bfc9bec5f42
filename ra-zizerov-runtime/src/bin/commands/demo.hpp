#pragma once

#include "cli/command_line.hpp"
#include "common/result.hpp"

namespace bv_gateway::commands {

// A self-contained show on a manual clock: the output engine armed with one
// start, the emitter sending to one MIDI destination (or nowhere), progress
// every 500 ms and a punctuality summary at the end.
common::Status demo(const cli::Demo& options);

}  // namespace bv_gateway::commands
