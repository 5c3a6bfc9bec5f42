#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace bv_gateway_core {

// The kind of an output leg, shared by the whole system. The order of the
// codes is the order in which resolved legs are sorted.
enum class OutputKind : std::uint8_t { Mtc = 0, Ltc = 1, Artnet = 2 };

// "mtc", "ltc", "artnet".
std::string_view wire_label(OutputKind kind);
// "Mtc", "Ltc", "Artnet" (log lines).
std::string_view text_form(OutputKind kind);
// The label as a JSON string value.
nlohmann::json serialize(OutputKind kind);
void to_json(nlohmann::json& json, OutputKind kind);

}  // namespace bv_gateway_core
