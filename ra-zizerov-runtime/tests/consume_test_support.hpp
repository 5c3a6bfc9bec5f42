/*
 * Builds the inputs that uplink tests run on: a clock the test steers, a configuration with fixed
 * identifiers, a shared input engine and ready-made input events. The event helpers only return
 * values and leave the engine untouched, so a test that needs engine and events to agree must set
 * the engine itself.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bv_gateway_core/input/input_engine.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"

namespace consume_test {

// A reference clock whose time and quality the test sets.
class ScriptedClock final : public bv_gateway_runtime::RefClock {
public:
    // Resetting this gives a clock without any reference time.
    std::optional<double> now = 10'000.0;
    bv_gateway_core::SourceClock quality{0.0, 0.0, 0, bv_gateway_core::ClockLockState::Locked};

    std::optional<double> now_ref_ms() const noexcept override { return now; }
    bv_gateway_core::SourceClock source_clock() const override { return quality; }
    bool freq_from_seed() const override { return false; }
    void stop() override {}
};

// The media id is stored as given, surrounding blanks included, so tests can check how the uplink
// treats them.
inline bv_gateway_runtime::consume::ConsumeConfig config_with(std::optional<std::string> media_id,
                                                              double offset_ms = 0.0) {
    bv_gateway_runtime::consume::ConsumeConfig config;
    config.session_config.display_id = "display-1";
    config.session_config.connector_id = "connector-1";
    config.session_config.connector_generation = 7;
    config.local_media_id = std::move(media_id);
    config.timecode_offset_ms = offset_ms;
    return config;
}

inline bv_gateway_runtime::SharedInputEngine mtc_engine() {
    return std::make_shared<common::LabelledMutex<bv_gateway_core::InputEngine>>(
        "engine lock", bv_gateway_core::InputEngine::for_mtc(std::nullopt));
}

// The flag tells a new lock (false) from a correction (true); a new lock has sigma 0.0.
inline bv_gateway_core::InputEvent new_lock(double position_ms, double ref_ms) {
    return bv_gateway_core::InputEvent::Locked{{}, false, position_ms, ref_ms, 0.0};
}
inline bv_gateway_core::InputEvent correction(double position_ms, double ref_ms, double sigma_ms) {
    return bv_gateway_core::InputEvent::Locked{{}, true, position_ms, ref_ms, sigma_ms};
}
inline bv_gateway_core::InputEvent loss() {
    return bv_gateway_core::InputEvent::Lost{};
}

}  // namespace consume_test
