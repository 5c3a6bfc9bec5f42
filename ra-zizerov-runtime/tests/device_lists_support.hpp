#pragma once

// Asking the device lists as one request of the local page does.
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bv_gateway_runtime/web/devices.hpp"

namespace device_lists_support {

// One request's answer, on an executor of the asking thread's own.
inline bv_gateway_runtime::web::DeviceLists ask(bv_gateway_runtime::web::DeviceEnumerator& enumerator) {
    boost::asio::io_context io;
    bv_gateway_runtime::web::DeviceLists answer;
    boost::asio::co_spawn(io, enumerator.enumerate(),
                          [&answer](std::exception_ptr failure, bv_gateway_runtime::web::DeviceLists lists) {
                              if (failure) std::rethrow_exception(failure);
                              answer = std::move(lists);
                          });
    io.run();
    return answer;
}

}  // namespace device_lists_support
