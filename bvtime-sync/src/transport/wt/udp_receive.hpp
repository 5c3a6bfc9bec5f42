#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace bvtime_sync::transport::wt {

// Asks the kernel to stamp each received datagram with the realtime clock.
// Without it (an error here) receptions are stamped when the read returns.
std::error_code enable_receive_timestamps(int fd);

struct ReceivedDatagram {
    std::size_t size = 0;
    // The kernel's realtime stamp of the datagram's arrival, or the realtime
    // clock read as the read returned when the kernel gave none.
    std::int64_t realtime_ns = 0;
    sockaddr_storage from{};
    socklen_t from_len = 0;
};

// One datagram without waiting; std::errc::resource_unavailable_try_again
// (as an error) when none is queued.
std::error_code receive_datagram(int fd, std::span<std::uint8_t> buffer, ReceivedDatagram& out);

}  // namespace bvtime_sync::transport::wt
