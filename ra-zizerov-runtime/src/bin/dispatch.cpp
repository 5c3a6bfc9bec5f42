/*
 * Turns a parsed command line into one call: no subcommand means serve mode, otherwise the type
 * held by the variant picks the handler. The handler's status is passed up as it is. Only the
 * consume command has its frame rate label checked here, before its handler runs.
 */
#include "dispatch.hpp"

#include <fmt/format.h>

#include "brenovalt_mtc/timecode.hpp"
#include "commands/consume.hpp"
#include "commands/demo.hpp"
#include "bv_gateway_runtime/audio/devices.hpp"
#include "commands/list_midi.hpp"
#include "commands/loopback/loopback.hpp"
#include "commands/run.hpp"
#include "commands/sniff.hpp"
#include "serve/serve.hpp"

namespace bv_gateway {
namespace {

// Merges the lambdas' call operators into one overload set for std::visit, so a command type that
// no lambda accepts fails to compile. With no deduction guide declared, this needs C++20 aggregate
// deduction.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// The commands take their frame rate from the exact wire labels.
common::Status check_frame_rate(std::string_view label) {
    if (!brenovalt_mtc::frame_rate_from_wire_label(label)) {
        return common::Error(fmt::format("unknown frame rate label '{}'", label));
    }
    return common::ok();
}

common::Status consume(const cli::Consume& options) {
    // An absent label skips the check and stays absent for the handler.
    if (options.frame_rate) {
        if (auto checked = check_frame_rate(*options.frame_rate); !checked) return checked;
    }
    return commands::run_consume_cmd(options);
}

}  // namespace

common::Status dispatch(const cli::Cli& cli) {
    if (!cli.command) return serve(cli);
    return std::visit(
        Overloaded{
            [](const cli::ListMidi&) {
                return commands::list_midi(stdout, {[] { return bv_gateway_runtime::audio::list_audio_outputs(); },
                                                    [] { return bv_gateway_runtime::audio::list_audio_inputs(); }});
            },
            [](const cli::Run& options) { return commands::run_gateway(options); },
            [](const cli::Consume& options) { return consume(options); },
            [](const cli::Loopback& options) { return commands::loopback(options); },
            [](const cli::Sniff& options) { return commands::sniff(options.emit, options.seconds); },
            [](const cli::Demo& options) { return commands::demo(options); },
        },
        *cli.command);
}

}  // namespace bv_gateway
