/*
 * Prints device names to the given stream under four headings, MIDI first and then audio. The MIDI
 * names are queried here and can fail, while the audio names come from callables the caller
 * supplies.
 */
#include "commands/list_midi.hpp"

#include <fmt/format.h>

#include "bv_gateway_runtime/midi/midi.hpp"

namespace bv_gateway::commands {
namespace {

void print_section(std::FILE* out, const char* heading, const std::vector<std::string>& names) {
    fmt::print(out, "{}\n", heading);
    for (const auto& name : names)
        fmt::print(out, "  {}\n", name);
}

}  // namespace

common::Status list_midi(std::FILE* out, const AudioLists& audio) {
    namespace midi = bv_gateway_runtime::midi;
    // Each MIDI heading is printed before its query, so a failure leaves that heading as the last
    // output and skips the remaining sections.
    fmt::print(out, "MIDI outputs:\n");
    auto outputs = midi::list_outputs();
    if (!outputs) return std::move(outputs).error();
    for (const auto& name : *outputs)
        fmt::print(out, "  {}\n", name);
    fmt::print(out, "MIDI inputs:\n");
    auto inputs = midi::list_inputs();
    if (!inputs) return std::move(inputs).error();
    for (const auto& name : *inputs)
        fmt::print(out, "  {}\n", name);
    // Calling an empty std::function would throw, so a missing one prints its heading with no
    // names.
    print_section(out, "audio outputs (LTC):", audio.outputs ? audio.outputs() : std::vector<std::string>{});
    print_section(out, "audio inputs (LTC):", audio.inputs ? audio.inputs() : std::vector<std::string>{});
    return common::ok();
}

}  // namespace bv_gateway::commands
