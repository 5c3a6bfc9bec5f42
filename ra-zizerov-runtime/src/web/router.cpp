/*
 * Maps a method and path to a handler through a fixed table, and wraps JSON documents as replies.
 * The lookup depends on its arguments alone. It reports a path known under other methods apart
 * from an unknown one.
 */
#include "web/router.hpp"

#include "common/json/compact_writer.hpp"
#include "common/json/nlohmann.hpp"
#include "web/handlers.hpp"

namespace bv_gateway_runtime::web {

namespace http = boost::beast::http;

Reply json_reply(http::status status, const nlohmann::json& document) {
    return Reply{status, std::string(kJsonType),
                 common::json::write_compact(common::json::from_nlohmann(document))};
}

std::span<const Route> routes() {
    // Static, because the span returned and the route pointers found through it refer to this
    // table.
    static const Route table[] = {
        {http::verb::get, "/", &index},
        {http::verb::get, "/api/state", &api_state},
        {http::verb::get, "/api/devices", &api_devices},
        {http::verb::put, "/api/config", &api_put_config, true},
        {http::verb::post, "/api/provision/start", &api_provision_start},
        {http::verb::post, "/api/link/recheck", &api_link_recheck},
        {http::verb::post, "/api/restart", &api_restart},
    };
    return table;
}

RouteMatch find_route(std::span<const Route> table, http::verb method, std::string_view path) {
    RouteMatch match;
    const http::verb wanted = method == http::verb::head ? http::verb::get : method;
    for (const auto& route : table) {
        if (route.path != path) continue;
        if (route.method == wanted) {
            match.route = &route;
            // Drops methods gathered from earlier rows of the same path, so a match comes with an
            // empty `allow`.
            match.allow.clear();
            return match;
        }
        if (!match.allow.empty()) match.allow += ',';
        match.allow += std::string(http::to_string(route.method));
        // HEAD is answered by the GET route, so a PUT to "/" yields "GET,HEAD".
        if (route.method == http::verb::get) match.allow += ",HEAD";
    }
    return match;
}

}  // namespace bv_gateway_runtime::web
