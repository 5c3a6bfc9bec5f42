#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/config/sections.hpp"

namespace bv_gateway_runtime {

namespace config {

// Default of `authority.connector_id`.
[[nodiscard]] std::string default_connector_id();

}  // namespace config

enum class Mode : std::uint8_t {
    Generate = 0,  // output bridge
    Consume = 1,   // timecode receiver
};

// "generate" or "consume".
[[nodiscard]] std::string_view mode_label(Mode mode);

// Authority session settings.
struct Authority {
    std::string url;
    std::optional<std::string> token;
    std::optional<std::string> device_token;
    std::string display_id;
    std::string connector_id = config::default_connector_id();
    std::uint64_t heartbeat_s = 10;

    friend bool operator==(const Authority&, const Authority&) = default;
};

// One configured timecode leg, tagged by `kind`.
struct Output {
    // kind "mtc"
    struct Mtc {
        std::optional<std::string> port;
        std::optional<std::string> virtual_port;
        std::optional<std::string> frame_rate;

        friend bool operator==(const Mtc&, const Mtc&) = default;
    };
    // kind "ltc"
    struct Ltc {
        std::string device;  // empty: the default audio device
        std::optional<std::string> frame_rate;
        bool differential = false;

        friend bool operator==(const Ltc&, const Ltc&) = default;
    };

    std::variant<Mtc, Ltc> leg;

    [[nodiscard]] const Mtc* mtc() const { return std::get_if<Mtc>(&leg); }
    [[nodiscard]] const Ltc* ltc() const { return std::get_if<Ltc>(&leg); }

    // "mtc" or "ltc".
    [[nodiscard]] std::string_view kind_label() const;

    [[nodiscard]] const std::optional<std::string>& frame_rate() const;

    // The leg's frame rate trimmed, "30" when absent or blank. Not validated.
    [[nodiscard]] std::string_view frame_rate_label() const;

    friend bool operator==(const Output&, const Output&) = default;
};

// The whole configuration. A default-constructed value is the configuration
// made from nothing: mode generate and every other field at its default.
struct GatewayConfig {
    Mode mode = Mode::Generate;
    Authority authority;
    std::vector<Output> outputs;
    Midi midi;
    Audio audio;
    Bvtime bvtime;
    Consume consume;
    Web web;

    // `outputs` when it has entries, else the legs described by the legacy
    // `midi` and `audio` keys (MTC first, then LTC).
    [[nodiscard]] std::vector<Output> effective_outputs() const;

    // Folds the legacy output keys into `outputs` and clears them.
    void normalize();

    // The static bearer credential: `BV_GATEWAY_TOKEN` when set and not
    // empty, else a non-empty `authority.token`.
    [[nodiscard]] std::optional<std::string> resolve_token() const;

    // No static credential, and a non-empty device token from pairing.
    [[nodiscard]] bool provisioned() const;

    // `consume.media_id` trimmed; none when absent or blank.
    [[nodiscard]] std::optional<std::string> effective_consume_media_id() const;

    // Every reason this configuration cannot run, in a fixed order; empty
    // when it can. Reads `BV_GATEWAY_TOKEN`.
    [[nodiscard]] std::vector<std::string> problems() const;

    // The JSON form; keys print in alphabetical order.
    [[nodiscard]] nlohmann::json serialize() const;

    friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

}  // namespace bv_gateway_runtime
