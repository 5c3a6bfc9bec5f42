#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace bv_gateway::commands {

// The audio device lists list-midi prints; they never fail.
struct AudioLists {
    std::function<std::vector<std::string>()> outputs;
    std::function<std::vector<std::string>()> inputs;
};

// Prints the MIDI outputs and inputs and the audio outputs and inputs, one
// heading each, on `out`.
common::Status list_midi(std::FILE* out, const AudioLists& audio);

}  // namespace bv_gateway::commands
