/*
 * Supplies a bench run with a reference clock and a set of session settings, both built from
 * command-line values. The clock is either a local one or a synchronised one started from the
 * time-sync options, and callers see the same RefClock interface in both cases. The settings are a
 * copy of the arguments plus a fixed generation. Neither function keeps state between calls.
 */
#include "commands/bench_session.hpp"

#include "bv_gateway_runtime/clock/bvtime_clock.hpp"
#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/config/sections.hpp"
#include "common/log.hpp"

namespace bv_gateway::commands {

std::shared_ptr<bv_gateway_runtime::RefClock> start_bench_clock(bool manual_clock,
                                                                const std::optional<std::string>& wt_url,
                                                                const std::optional<std::string>& ws_url,
                                                                bool skip_cert_verify) {
    // The local clock needs no network, so the URLs and the certificate flag are ignored on this
    // path. The warning is logged because the quality this clock reports is not measured.
    if (manual_clock) {
        common::log::warn("bv_gateway",
                          "running on the LOCAL clock (--manual-clock): reported clock quality is fabricated "
                          "\u2014 bench use only");
        return std::make_shared<bv_gateway_runtime::ManualClock>(0.0);
    }
    bv_gateway_runtime::BvtimeClockConfig config;
    config.wt_url = wt_url;
    config.ws_url = ws_url;
    // This address comes from a default-constructed Bvtime, so none of the command-line options
    // passed in here can change it.
    config.config_plane_url = bv_gateway_runtime::Bvtime{}.resolve_config_plane_url();
    config.skip_cert_verify = skip_cert_verify;
    return bv_gateway_runtime::BvtimeClock::start(std::move(config));
}

bv_gateway_runtime::session::SessionConfig bench_session_config(const std::string& url,
                                                                const std::string& token,
                                                                const std::string& display_id,
                                                                const std::string& connector_id,
                                                                std::uint64_t heartbeat_s) {
    bv_gateway_runtime::session::SessionConfig settings;
    settings.authority_url = url;
    settings.token = token;
    settings.display_id = display_id;
    settings.connector_id = connector_id;
    settings.heartbeat = bv_gateway_runtime::session::heartbeat_from_seconds(heartbeat_s);
    settings.connector_generation = 1;
    return settings;
}

}  // namespace bv_gateway::commands
