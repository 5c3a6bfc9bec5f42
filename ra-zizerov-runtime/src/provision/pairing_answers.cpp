/*
 * Holds the parts of pairing that need no network: reading the service's two JSON answers through
 * record tables, and building the site URL, claim link, device label and device secret that the
 * pairing flow puts into its requests and states.
 */
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "bv_gateway_runtime/provision/pairing.hpp"
#include "common/platform.hpp"
#include "common/record.hpp"
#include "common/record/text.hpp"
#include "provision/edge.hpp"
#include "support/environment.hpp"
#include "support/file_io.hpp"

namespace bv_gateway_runtime::provision {

namespace record = common::record;

namespace {

const record::Record<StartResponse> start_record(
    "StartResponse", {
                         record::required("pairing_id", &StartResponse::pairing_id),
                         record::required("code", &StartResponse::code),
                         record::defaulted("expires_at_unix_ms", &StartResponse::expires_at_unix_ms, 0),
                         record::defaulted("poll_interval_ms", &StartResponse::poll_interval_ms, 3000),
                     });

// Token and display id default to empty so that an answer without them, such as a pending one,
// still reads; run_one_pairing rejects a claimed answer where either is empty.
const record::Record<StatusResponse> status_record(
    "StatusResponse", {
                          record::required("state", &StatusResponse::state),
                          record::defaulted("poll_interval_ms", &StatusResponse::poll_interval_ms, 3000),
                          record::defaulted("device_token", &StatusResponse::device_token, std::string()),
                          record::defaulted("display_id", &StatusResponse::display_id, std::string()),
                      });

}  // namespace

std::string site_url() {
    return support::read_env("BV_GATEWAY_SITE_URL", support::EnvRule::kNonEmptyText)
        .value_or(std::string(kDefaultSiteUrl));
}

// Trailing slashes are dropped to avoid a doubled one: site "base//" with code "AB12" gives
// "base/dashboard/devices?code=AB12".
std::string claim_url(std::string_view site, std::string_view code) {
    while (!site.empty() && site.back() == '/')
        site.remove_suffix(1);
    return fmt::format("{}/dashboard/devices?code={}", site, code);
}

// COMPUTERNAME is read only if HOSTNAME gives no value; an empty name gets the fixed label
// instead.
std::string device_label() {
    std::optional<std::string> name = support::read_env("HOSTNAME", support::EnvRule::kText);
    if (!name) name = support::read_env("COMPUTERNAME", support::EnvRule::kText);
    if (!name || name->empty()) return fmt::format("Vudiduri Vodovi ({})", common::platform_name());
    return fmt::format("{} ({})", *name, common::platform_name());
}

// Each of the 32 random bytes becomes two hex digits, zero-padded (10 gives "0a"), so the result
// has exactly 64 characters. Failing entropy is an error, with no weaker source to fall back on.
common::Result<std::string> device_secret() {
    unsigned char bytes[32];
    if (getentropy(bytes, sizeof bytes) != 0) {
        return common::Error(fmt::format("no system entropy: {}", support::os_error(errno).message()));
    }
    std::string hex;
    hex.reserve(64);
    for (unsigned char b : bytes)
        hex += fmt::format("{:02x}", b);
    return hex;
}

common::Result<StartResponse> read_start_response(std::string_view body) {
    return common::json::to_common(record::read_text(start_record, body));
}

common::Result<StatusResponse> read_status_response(std::string_view body) {
    return common::json::to_common(record::read_text(status_record, body));
}

}  // namespace bv_gateway_runtime::provision
