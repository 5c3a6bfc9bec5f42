/*
 * Turns the current provisioning phase into a JSON object by visiting the variant; the "phase" key
 * tells a reader which other keys to expect.
 */
#include "bv_gateway_runtime/provision/provision_state.hpp"

namespace bv_gateway_runtime {
namespace {

// std::visit needs a call for every alternative, so a new phase does not compile until it gets an
// overload here.
struct AsJson {
    nlohmann::json operator()(const ProvisionState::Idle&) const { return {{"phase", "idle"}}; }
    nlohmann::json operator()(const ProvisionState::Requesting&) const { return {{"phase", "requesting"}}; }
    nlohmann::json operator()(const ProvisionState::AwaitingClaim& s) const {
        return {{"phase", "awaiting_claim"},
                {"code", s.code},
                {"claim_url", s.claim_url},
                {"expires_at_unix_ms", s.expires_at_unix_ms}};
    }
    nlohmann::json operator()(const ProvisionState::Linked& s) const {
        return {{"phase", "linked"}, {"display_id", s.display_id}};
    }
    nlohmann::json operator()(const ProvisionState::Failed& s) const {
        return {{"phase", "failed"}, {"reason", s.reason}};
    }
};

}  // namespace

nlohmann::json ProvisionState::serialize() const {
    return std::visit(AsJson{}, phase);
}

}  // namespace bv_gateway_runtime
