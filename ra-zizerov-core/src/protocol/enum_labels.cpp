#include <array>
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bv_gateway_core/protocol/clock.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_core/protocol/output_kind.hpp"
#include "bv_gateway_core/protocol/status.hpp"

namespace bv_gateway_core {
namespace {

constexpr std::array<std::string_view, 3> kOutputKindLabels{"mtc", "ltc", "artnet"};
constexpr std::array<std::string_view, 3> kOutputKindTexts{"Mtc", "Ltc", "Artnet"};
constexpr std::array<std::string_view, 4> kClockLockLabels{"acquiring", "locked", "degraded", "lost"};
constexpr std::array<std::string_view, 4> kClockLockTexts{"Acquiring", "Locked", "Degraded", "Lost"};
constexpr std::array<std::string_view, 5> kOutputStateLabels{"armed", "rolling", "stopped", "refused",
                                                             "fault"};
constexpr std::array<std::string_view, 5> kOutputStateTexts{"Armed", "Rolling", "Stopped", "Refused",
                                                            "Fault"};
constexpr std::array<std::string_view, 3> kMappingModeLabels{"cloud", "local", "suspended"};

// Enumerations are only ever made from their listed codes, but a value forged
// by a cast must not read past the table.
template <class Enum, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, Enum value) {
    auto index = static_cast<std::size_t>(value);
    return index < N ? table[index] : std::string_view{"?"};
}

}  // namespace

std::string_view wire_label(OutputKind kind) {
    return lookup(kOutputKindLabels, kind);
}
std::string_view text_form(OutputKind kind) {
    return lookup(kOutputKindTexts, kind);
}
nlohmann::json serialize(OutputKind kind) {
    return std::string(wire_label(kind));
}
void to_json(nlohmann::json& json, OutputKind kind) {
    json = serialize(kind);
}

std::string_view wire_label(ClockLockState state) {
    return lookup(kClockLockLabels, state);
}
std::string_view text_form(ClockLockState state) {
    return lookup(kClockLockTexts, state);
}
nlohmann::json serialize(ClockLockState state) {
    return std::string(wire_label(state));
}
void to_json(nlohmann::json& json, ClockLockState state) {
    json = serialize(state);
}

std::string_view wire_label(OutputState state) {
    return lookup(kOutputStateLabels, state);
}
std::string_view text_form(OutputState state) {
    return lookup(kOutputStateTexts, state);
}
nlohmann::json serialize(OutputState state) {
    return std::string(wire_label(state));
}
void to_json(nlohmann::json& json, OutputState state) {
    json = serialize(state);
}

std::string_view wire_label(MappingMode mode) {
    return lookup(kMappingModeLabels, mode);
}

}  // namespace bv_gateway_core
