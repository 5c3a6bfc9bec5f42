#include "dispatch.hpp"

#include <fmt/format.h>

#include "brenovalt_mtc/timecode.hpp"
#include "commands/demo.hpp"
#include "commands/list_midi.hpp"
#include "commands/loopback/loopback.hpp"
#include "commands/sniff.hpp"

namespace bv_gateway {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

common::Status not_available(std::string_view what) {
    return common::Error(fmt::format("{} is not available in this build", what));
}

// The commands take their frame rate from the exact wire labels.
common::Status check_frame_rate(std::string_view label) {
    if (!brenovalt_mtc::frame_rate_from_wire_label(label)) {
        return common::Error(fmt::format("unknown frame rate label '{}'", label));
    }
    return common::ok();
}

common::Status consume(const cli::Consume& options) {
    if (options.frame_rate) {
        if (auto checked = check_frame_rate(*options.frame_rate); !checked) return checked;
    }
    return not_available("the consume command");
}

}  // namespace

common::Status dispatch(const cli::Cli& cli) {
    if (!cli.command) return not_available("serve mode");
    return std::visit(
        Overloaded{
            // The audio device lists join when the audio layer lands.
            [](const cli::ListMidi&) { return commands::list_midi(stdout, {}); },
            [](const cli::Run&) { return not_available("the run command"); },
            [](const cli::Consume& options) { return consume(options); },
            [](const cli::Loopback& options) { return commands::loopback(options); },
            [](const cli::Sniff& options) { return commands::sniff(options.emit, options.seconds); },
            [](const cli::Demo& options) { return commands::demo(options); },
        },
        *cli.command);
}

}  // namespace bv_gateway
