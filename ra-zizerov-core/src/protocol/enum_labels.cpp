/*
 * Writes protocol enums to JSON as their wire labels. The templates are defined in this source
 * file, so the explicit instantiations at the end provide them to other code.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "bv_gateway_core/protocol/source_clock.hpp"
#include "bv_gateway_core/protocol/labels.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_core/protocol/output_kind.hpp"
#include "bv_gateway_core/protocol/status.hpp"

namespace bv_gateway_core {

template <WireLabelled E>
nlohmann::json serialize(E value) {
    return std::string(wire_label(value));
}

template <WireLabelled E>
void to_json(nlohmann::json& json, E value) {
    // nlohmann::json finds this overload by argument-dependent lookup when an enum is assigned to
    // a JSON value.
    json = serialize(value);
}

// Another enum needs both lines, or its users elsewhere fail to link.
template nlohmann::json serialize(OutputKind);
template void to_json(nlohmann::json&, OutputKind);
template nlohmann::json serialize(ClockLockState);
template void to_json(nlohmann::json&, ClockLockState);
template nlohmann::json serialize(OutputState);
template void to_json(nlohmann::json&, OutputState);
template nlohmann::json serialize(MappingMode);
template void to_json(nlohmann::json&, MappingMode);

}  // namespace bv_gateway_core
