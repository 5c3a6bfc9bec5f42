#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bv_gateway_core/protocol/labels.hpp"
namespace bv_gateway_core {

// The kind of an output leg, shared by the whole system. The order of the
// codes is the order in which resolved legs are sorted.
enum class OutputKind : std::uint8_t { Mtc = 0, Ltc = 1, Artnet = 2 };

// Its wire labels and log-line forms (labels.hpp).
constexpr common::LabelTable<OutputKind, 3> wire_labels(OutputKind) {
    return {{"mtc", "ltc", "artnet"}};
}
constexpr common::LabelTable<OutputKind, 3> text_forms(OutputKind) {
    return {{"Mtc", "Ltc", "Artnet"}};
}

}  // namespace bv_gateway_core
