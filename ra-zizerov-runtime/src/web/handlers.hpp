#pragma once

#include <boost/asio/awaitable.hpp>

#include "web/router.hpp"

namespace bv_gateway_runtime::web {

// GET "/": the operator page.
boost::asio::awaitable<Reply> index(const ApiContext& api, common::json::Value body);
// GET "/api/state": the state document.
boost::asio::awaitable<Reply> api_state(const ApiContext& api, common::json::Value body);
// GET "/api/devices": MIDI and audio device names.
boost::asio::awaitable<Reply> api_devices(const ApiContext& api, common::json::Value body);
// PUT "/api/config": merge the held tokens, check, save, replace.
boost::asio::awaitable<Reply> api_put_config(const ApiContext& api, common::json::Value body);
// POST "/api/provision/start": a new pairing flow.
boost::asio::awaitable<Reply> api_provision_start(const ApiContext& api, common::json::Value body);
// POST "/api/link/recheck": wake a session parked while unlinked.
boost::asio::awaitable<Reply> api_link_recheck(const ApiContext& api, common::json::Value body);
// POST "/api/restart": restart the session unless an output is armed or rolling.
boost::asio::awaitable<Reply> api_restart(const ApiContext& api, common::json::Value body);

}  // namespace bv_gateway_runtime::web
