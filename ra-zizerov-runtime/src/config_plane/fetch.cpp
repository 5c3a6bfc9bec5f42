#include <fmt/format.h>

#include "bv_gateway_runtime/config_plane/config_plane.hpp"
#include "bv_gateway_runtime/support/http/client.hpp"
#include "common/json/reader.hpp"
#include "common/utf8_lossy.hpp"

namespace bv_gateway_runtime {

namespace asio = boost::asio;
using common::Error;

asio::awaitable<common::Result<std::string>> ConfigPlane::fetch() const {
    if (!url) co_return Error("config plane disabled");

    http::ClientOptions options;
    options.timeout = config_plane::kFetchTimeout;
    options.body_cap = config_plane::kMaxBytes;
    auto client = http::Client::create(options);
    if (!client) co_return std::move(client).error();

    // Arguments are built before co_await: GCC 12 mishandles braced
    // temporaries inside a co_await expression.
    http::Request request{"GET", *url, std::nullopt};
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::move(response).error();
    if (!response->is_success()) co_return Error(fmt::format("config plane HTTP {}", response->status()));

    // Only the first kMaxBytes bytes are kept, but the decoded length of the
    // whole body is counted: decoding never shortens, so a body whose decoded
    // length is within the cap was kept whole.
    common::utf8::LossyLength decoded_length;
    std::function<void(std::string_view)> count = [&](std::string_view piece) { decoded_length.feed(piece); };
    auto body = co_await response->read_body(std::move(count));
    if (!body) co_return std::move(body).error();
    const std::size_t length = decoded_length.finish();
    if (length > config_plane::kMaxBytes) {
        co_return Error(fmt::format("config plane body is {} bytes (cap {}) \u2014 not config", length,
                                    config_plane::kMaxBytes));
    }

    std::string text = common::utf8::decode_lossy(body->bytes);
    if (auto parsed = common::json::parse(text); !parsed) {
        co_return Error(fmt::format("config plane body is not JSON: {}", parsed.error().to_string()));
    }
    co_return text;
}

}  // namespace bv_gateway_runtime
