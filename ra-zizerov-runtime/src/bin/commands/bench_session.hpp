#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/session/settings.hpp"

namespace bv_gateway::commands {

// The clock of the run and consume commands: the synchronised clock with the
// time-sync options, no seed or cache file and the default client
// configuration service; or, with --manual-clock, a local clock from 0 ms.
// Must be called inside the runtime.
std::shared_ptr<bv_gateway_runtime::RefClock> start_bench_clock(bool manual_clock,
                                                                const std::optional<std::string>& wt_url,
                                                                const std::optional<std::string>& ws_url,
                                                                bool skip_cert_verify);

// Session settings from the command line: a static token, generation 1.
bv_gateway_runtime::session::SessionConfig bench_session_config(const std::string& url,
                                                                const std::string& token,
                                                                const std::string& display_id,
                                                                const std::string& connector_id,
                                                                std::uint64_t heartbeat_s);

}  // namespace bv_gateway::commands
