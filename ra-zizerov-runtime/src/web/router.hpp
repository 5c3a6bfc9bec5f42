#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/state/shared.hpp"
#include "bv_gateway_runtime/web/devices.hpp"
#include "common/json/value.hpp"

namespace bv_gateway_runtime::web {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// A header sent with a reply besides its content type.
struct ExtraHeader {
    std::string_view name;
    std::string_view value;
};

// The page may not be framed by any site, its own included: a framed page's
// clicks carry the page's own origin and so pass the cross-site guard.
inline constexpr std::array<ExtraHeader, 2> kNoFraming{{
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
}};

// One answer: status, content type and body (empty type: no body), and the
// headers it needs besides.
struct Reply {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string content_type;
    std::string body;
    std::span<const ExtraHeader> headers = {};
};

// A JSON reply, written compactly with sorted keys.
Reply json_reply(boost::beast::http::status status, const nlohmann::json& document);

// What every handler may use.
struct ApiContext {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<DeviceEnumerator> devices;
};

// A handler gets the request's JSON body when its route reads one, else null.
using Handler = boost::asio::awaitable<Reply> (*)(const ApiContext&, common::json::Value body);

struct Route {
    boost::beast::http::verb method;
    std::string_view path;
    Handler handler;
    bool reads_json_body = false;
};

// The seven routes of the local API.
[[nodiscard]] std::span<const Route> routes();

struct RouteMatch {
    // The route for the method; HEAD finds the GET route of the path.
    const Route* route = nullptr;
    // The path is served, by other methods: the Allow header's value.
    std::string allow;
};

// Looks a method and path (without query) up in `table`. No route and an
// empty `allow`: the path is not served at all.
[[nodiscard]] RouteMatch find_route(std::span<const Route> table, boost::beast::http::verb method,
                                    std::string_view path);

}  // namespace bv_gateway_runtime::web
