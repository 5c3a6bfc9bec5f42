/*
 * Produces the settings for the next connection. Without an exchange they pass through unchanged;
 * otherwise a cached bundle is used while fresh, or a new one is fetched and stored. A failed or
 * revoked exchange comes back as a ResolveError.
 */
#include <algorithm>
#include <utility>

#include "bv_gateway_runtime/session/settings.hpp"
#include "common/text.hpp"

namespace bv_gateway_runtime::session {

namespace {

// The settings of the next connection with a bundle in hand.
ResolveResult with_bundle(SessionConfig settings, ExchangeBundle bundle) {
    // A cached bundle ends the unlinked state and the park growth just as a new one does.
    settings.monitor.set_unlinked(false);
    settings.exchange->reset_park();
    settings.token = std::move(bundle.token);
    settings.display_id = std::move(bundle.display_id);
    settings.connector_id = std::move(bundle.connector_id);
    // A configured URL takes precedence over the bundle's.
    if (common::text::is_blank(settings.authority_url))
        settings.authority_url = std::move(bundle.authority_url);
    return settings;
}

ResolveResult after_exchange(SessionConfig settings, common::Result<ExchangeOutcome> answer) {
    if (!answer) return ResolveError{ResolveError::Failed{std::move(answer).error()}};
    if (std::holds_alternative<ExchangeRevoked>(*answer)) return ResolveError{ResolveError::Revoked{}};
    auto bundle = std::get<ExchangeBundle>(std::move(*answer));
    // Stores a copy, since the bundle is moved into the settings next. Its age counts from the
    // arrival of the answer.
    settings.exchange->store_bundle(bundle, settings.time->now());
    return with_bundle(std::move(settings), std::move(bundle));
}

}  // namespace

boost::asio::awaitable<ResolveResult> resolve_connection(SessionConfig settings) {
    if (!settings.exchange) co_return settings;
    auto bundle = settings.exchange->fresh_bundle(settings.time->now());
    if (bundle) co_return with_bundle(std::move(settings), std::move(*bundle));
    auto answer = co_await provision::exchange_authority_token(settings.exchange->base_url(),
                                                               settings.exchange->device_token());
    co_return after_exchange(std::move(settings), std::move(answer));
}

}  // namespace bv_gateway_runtime::session
