#pragma once

#include "cli/command_line.hpp"
#include "common/result.hpp"

namespace bv_gateway {

// Serve mode: takes the single-bridge lock, loads the configuration, starts
// the local page and supervises configured sessions until Ctrl-C.
common::Status serve(const cli::Cli& cli);

}  // namespace bv_gateway
