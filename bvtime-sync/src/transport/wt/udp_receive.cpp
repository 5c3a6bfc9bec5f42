/*
 * Reads UDP datagrams one at a time and gives each an arrival time, from the kernel's control
 * message if the socket delivers one, else from the clock.
 */
#include "transport/wt/udp_receive.hpp"

#include <cerrno>
#include <cstring>

#include "transport/wt/realtime_clock.hpp"

namespace bvtime_sync::transport::wt {

std::error_code enable_receive_timestamps(int fd) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

std::error_code receive_datagram(int fd, std::span<std::uint8_t> buffer, ReceivedDatagram& out) {
    iovec iov{buffer.data(), buffer.size()};
    // The CMSG macros read headers in place, so the bytes need cmsghdr's alignment; there is room
    // for one timespec.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &out.from;
    message.msg_namelen = sizeof(out.from);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    const std::int64_t returned_at = realtime_now_ns();
    if (n < 0) return {errno, std::generic_category()};
    // Zero is a success here: an empty datagram, not an end of stream.
    out.size = static_cast<std::size_t>(n);
    out.from_len = message.msg_namelen;
    out.realtime_ns = returned_at;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            // Copied because CMSG_DATA need not be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            // Replaces the later clock reading; 2 s and 5 ns give 2'000'000'005.
            out.realtime_ns = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        }
    }
    return {};
}

}  // namespace bvtime_sync::transport::wt
