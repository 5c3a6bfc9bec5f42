#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/config/model.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "common/result.hpp"

namespace bv_gateway {

// One configured session: chooses the credential, raises the connector
// generation, starts the clock, opens the outputs (generate) or the one input
// (consume), publishes the session view, runs the authority session until
// the restart signal, then stops everything in order. An error only when the
// session cannot be set up; `config` must have no problems.
boost::asio::awaitable<common::Status> run_configured_session(
    std::shared_ptr<bv_gateway_runtime::Shared> shared, bv_gateway_runtime::GatewayConfig config);

}  // namespace bv_gateway
