#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bv_gateway_runtime/state/shared.hpp"
#include "bv_gateway_runtime/web/devices.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::web {

// How much one client may take of the server.
struct ServerLimits {
    // From the connection's start, or a request's first byte, to the end of
    // its header.
    std::chrono::milliseconds header_timeout{10000};
    // Between requests on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{60000};
    // A request body must be whole within `body_timeout` and, from
    // `body_grace` after its header, keep coming at `min_body_bytes_per_second`
    // on average.
    std::chrono::milliseconds body_timeout{10000};
    std::chrono::milliseconds body_grace{1000};
    std::size_t min_body_bytes_per_second = 16 * 1024;
    // Writing a reply.
    std::chrono::milliseconds transfer_timeout{30000};
    std::size_t max_connections = 64;
    std::size_t max_header_bytes = 16 * 1024;
    // What of a chunked body is held while it waits for the end of a line: a
    // chunk's size line with its extensions, or the trailer after the last
    // chunk. Longer is refused as soon as that much has come.
    std::size_t max_chunk_line_bytes = 4 * 1024;
};

struct ServerOptions {
    ServerLimits limits;
    DeviceListers listers = DeviceListers::platform();
    DeviceEnumerator::Limits enumeration;
};

// Binds the local page's listener on the first address of `bind` that takes
// it and starts serving on the current executor's workers. Returns the bound
// address once the server runs. A host that is not a loopback address is
// served, with a WARN line: the API has no authentication.
boost::asio::awaitable<common::Result<boost::asio::ip::tcp::endpoint>> start(std::shared_ptr<Shared> shared,
                                                                             std::string bind,
                                                                             std::uint16_t port,
                                                                             ServerOptions options = {});

}  // namespace bv_gateway_runtime::web
