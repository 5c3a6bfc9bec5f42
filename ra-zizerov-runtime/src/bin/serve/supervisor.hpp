#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/config/model.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "common/result.hpp"

namespace bv_gateway {

// Runs one configured session until the restart signal; an error when it
// cannot be set up.
using SessionRunner = std::function<boost::asio::awaitable<common::Status>(
    std::shared_ptr<bv_gateway_runtime::Shared>, bv_gateway_runtime::GatewayConfig)>;

struct SuperviseOptions {
    std::chrono::steady_clock::duration retry_wait = std::chrono::seconds(5);
};

// The serve-mode main loop: waits for a usable configuration, runs one
// configured session at a time and retries one that cannot be set up.
// Returns once shutdown has begun.
boost::asio::awaitable<void> supervise(std::shared_ptr<bv_gateway_runtime::Shared> shared,
                                       SessionRunner runner, SuperviseOptions options = {});

}  // namespace bv_gateway
