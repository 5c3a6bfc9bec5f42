#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/provision/pairing_host.hpp"
#include "bv_gateway_runtime/provision/provision_state.hpp"
#include "bv_gateway_runtime/support/watch.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime {

// The edge service's answer to a pairing start.
struct StartResponse {
    std::string pairing_id;
    std::string code;
    std::uint64_t expires_at_unix_ms = 0;  // shown only; never compared with the clock
    std::uint64_t poll_interval_ms = 3000;
};

namespace provision {

// The claim-site origin used when BV_GATEWAY_SITE_URL gives none.
inline constexpr std::string_view kDefaultSiteUrl = "https://brenovalt.example";
// Status polls come no faster than this.
inline constexpr std::chrono::milliseconds kMinPollInterval{1000};

// BV_GATEWAY_SITE_URL when it is set, valid UTF-8 and not empty (as is), else
// the built-in origin. Read at every call.
[[nodiscard]] std::string site_url();

// "{site without trailing /}/dashboard/devices?code={code}", the code as received.
[[nodiscard]] std::string claim_url(std::string_view site, std::string_view code);

// "{HOSTNAME or COMPUTERNAME} ({platform})", or "Vudiduri Vodovi ({platform})"
// when the first of them that is set as valid UTF-8 is empty (or neither is).
[[nodiscard]] std::string device_label();

// 32 bytes from the system's entropy source as 64 lower-case hex digits.
// Error: "no system entropy: {reason}".
[[nodiscard]] common::Result<std::string> device_secret();

[[nodiscard]] common::Result<StartResponse> read_start_response(std::string_view body);
[[nodiscard]] common::Result<StatusResponse> read_status_response(std::string_view body);

// One pairing attempt: a fresh secret and code, published as it goes, then
// status polls until the code is claimed (linked; true), expires (HTTP 410;
// false), or the flow is superseded or shutdown has begun (true, nothing
// published). Errors carry the failing step's context.
boost::asio::awaitable<common::Result<bool>> run_one_pairing(std::shared_ptr<PairingHost> host,
                                                             Watch<ProvisionState>::Sender state_tx,
                                                             std::uint64_t generation);

// The body of a pairing flow's task: attempts until one finishes, waiting
// `retry_wait` after a failed one; it ends before an attempt when the flow
// is superseded or shutdown has begun.
boost::asio::awaitable<void> run_pairing_task(std::shared_ptr<PairingHost> host,
                                              Watch<ProvisionState>::Sender state_tx,
                                              std::uint64_t generation, std::chrono::milliseconds retry_wait);

}  // namespace provision
}  // namespace bv_gateway_runtime
