/*
 * Trades a device token for an authority bundle with one POST. The answer's status is judged
 * first, and a body is read and parsed only for 200. Callers get three kinds of result: a bundle,
 * a revocation, or an error whose context tells an unreachable service from an unusable answer.
 */
#include "bv_gateway_runtime/provision/exchange.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/record/text.hpp"
#include "provision/edge.hpp"

namespace bv_gateway_runtime::provision {

namespace asio = boost::asio;
namespace record = common::record;
using common::Error;

namespace {

// Four fields must be present; an answer without expires_in is read as 86400.
const record::Record<ExchangeBundle> bundle_record(
    "ExchangeBundle", {
                          record::required("token", &ExchangeBundle::token),
                          record::required("authority_url", &ExchangeBundle::authority_url),
                          record::required("display_id", &ExchangeBundle::display_id),
                          record::required("connector_id", &ExchangeBundle::connector_id),
                          record::defaulted("expires_in", &ExchangeBundle::expires_in, 86400),
                      });

}  // namespace

common::Result<ExchangeBundle> read_exchange_bundle(std::string_view body) {
    return common::json::to_common(record::read_text(bundle_record, body));
}

// Both strings are taken by value, so the coroutine owns them while it is suspended.
asio::awaitable<common::Result<ExchangeOutcome>> exchange_authority_token(std::string base_url,
                                                                          std::string device_token) {
    const http::Client client = http_client();
    http::Request request{"POST", join_url(base_url, "/device/gateway/authority-token"),
                          edge::body_text(nlohmann::json{{"device_token", device_token}})};
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::move(response).error().context("exchange unreachable");

    // Tested before the general status check because 410 is a successful outcome here,
    // ExchangeRevoked, which callers can tell from a failure; other statuses than 200, such as 204
    // or 500, become errors.
    if (response->status() == 410) co_return ExchangeOutcome(ExchangeRevoked{});
    if (response->status() != 200) co_return Error(fmt::format("exchange HTTP {}", response->status()));

    auto body = co_await edge::read_whole_body(*response);
    if (!body) co_return std::move(body).error().context("exchange response shape");
    auto bundle = read_exchange_bundle(*body);
    if (!bundle) co_return std::move(bundle).error().context("exchange response shape");
    co_return ExchangeOutcome(std::move(bundle).value());
}

}  // namespace bv_gateway_runtime::provision
