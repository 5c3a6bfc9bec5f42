/*
 * Supplies fixed default values and the labels of modes and output kinds, and reaches the frame
 * rate of an output whichever leg it holds.
 */
#include "bv_gateway_runtime/config/model.hpp"

namespace bv_gateway_runtime {

std::string config::default_connector_id() {
    return "ra-zizerov";
}

std::string config::default_bind() {
    return "127.0.0.1";
}

std::string_view mode_label(Mode mode) {
    return mode == Mode::Generate ? "generate" : "consume";
}

std::string_view Output::kind_label() const {
    return mtc() != nullptr ? "mtc" : "ltc";
}

const std::optional<std::string>& Output::frame_rate() const {
    // The spelled-out return type keeps this a reference into the leg; a deduced one would return
    // a copy.
    return std::visit([](const auto& leg) -> const std::optional<std::string>& { return leg.frame_rate; },
                      leg);
}

}  // namespace bv_gateway_runtime
