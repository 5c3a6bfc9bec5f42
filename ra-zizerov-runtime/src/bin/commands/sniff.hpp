#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"

namespace bv_gateway::commands {

// Listens on every MIDI input for `seconds` (optionally sending a test
// quarter-frame stream on the output `emit` names) and reports per input.
common::Status sniff(const std::optional<std::string>& emit, double seconds);

}  // namespace bv_gateway::commands
