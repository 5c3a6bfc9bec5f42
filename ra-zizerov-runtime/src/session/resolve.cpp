#include <algorithm>
#include <utility>

#include "bv_gateway_runtime/session/settings.hpp"

namespace bv_gateway_runtime::session {

namespace {

// Empty or only white space (ASCII and the Unicode spaces of UTF-8 text).
bool is_blank(std::string_view text) {
    static constexpr std::string_view kSpaces[] = {" ",
                                                   "\t",
                                                   "\n",
                                                   "\v",
                                                   "\f",
                                                   "\r",
                                                   "\xc2\x85",
                                                   "\xc2\xa0",
                                                   "\xe1\x9a\x80",
                                                   "\xe2\x80\x80",
                                                   "\xe2\x80\x81",
                                                   "\xe2\x80\x82",
                                                   "\xe2\x80\x83",
                                                   "\xe2\x80\x84",
                                                   "\xe2\x80\x85",
                                                   "\xe2\x80\x86",
                                                   "\xe2\x80\x87",
                                                   "\xe2\x80\x88",
                                                   "\xe2\x80\x89",
                                                   "\xe2\x80\x8a",
                                                   "\xe2\x80\xa8",
                                                   "\xe2\x80\xa9",
                                                   "\xe2\x80\xaf",
                                                   "\xe2\x81\x9f",
                                                   "\xe3\x80\x80"};
    while (!text.empty()) {
        const auto* space = std::find_if(std::begin(kSpaces), std::end(kSpaces),
                                         [&](std::string_view s) { return text.starts_with(s); });
        if (space == std::end(kSpaces)) return false;
        text.remove_prefix(space->size());
    }
    return true;
}

// The settings of the next connection with a bundle in hand.
ResolveResult with_bundle(SessionConfig settings, ExchangeBundle bundle) {
    settings.monitor.set_unlinked(false);
    settings.exchange->reset_park();
    settings.token = std::move(bundle.token);
    settings.display_id = std::move(bundle.display_id);
    settings.connector_id = std::move(bundle.connector_id);
    if (is_blank(settings.authority_url)) settings.authority_url = std::move(bundle.authority_url);
    return settings;
}

ResolveResult after_exchange(SessionConfig settings, common::Result<ExchangeOutcome> answer) {
    if (!answer) return ResolveError{ResolveError::Failed{std::move(answer).error()}};
    if (std::holds_alternative<ExchangeRevoked>(*answer)) return ResolveError{ResolveError::Revoked{}};
    auto bundle = std::get<ExchangeBundle>(std::move(*answer));
    settings.exchange->store_bundle(bundle, std::chrono::steady_clock::now());
    return with_bundle(std::move(settings), std::move(bundle));
}

}  // namespace

boost::asio::awaitable<ResolveResult> resolve_connection(SessionConfig settings) {
    if (!settings.exchange) co_return settings;
    auto bundle = settings.exchange->fresh_bundle(std::chrono::steady_clock::now());
    if (bundle) co_return with_bundle(std::move(settings), std::move(*bundle));
    auto answer = co_await provision::exchange_authority_token(settings.exchange->base_url(),
                                                               settings.exchange->device_token());
    co_return after_exchange(std::move(settings), std::move(answer));
}

}  // namespace bv_gateway_runtime::session
