/*
 * Opens a WebSocket connection and wraps it as an ActiveTransport, logging the attempt and the
 * success. The crypto provider is set up before the connection starts, and a failure goes back to
 * the caller as its TransportError, without a log line here.
 */
#include "bvtime_sync/transport/connect.hpp"

#include "bvtime_sync/platform/crypto_provider.hpp"
#include "common/log.hpp"

namespace bvtime_sync {

namespace {
constexpr std::string_view kLogTarget = "bvtime_sync::sync";
}

boost::asio::awaitable<common::Result<ActiveTransport, TransportError>> connect_ws(
    std::string url, std::chrono::milliseconds timeout) {
    common::log::info(kLogTarget, "Connecting WebSocket to {}", url);
    platform::ensure_crypto_provider();
    auto opened = co_await NativeWebSocket::connect(std::move(url), timeout);
    if (!opened) co_return std::move(opened).error();
    common::log::info(kLogTarget, "WebSocket connected");
    co_return ActiveTransport(std::move(*opened));
}

}  // namespace bvtime_sync
