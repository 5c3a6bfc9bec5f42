/*
 * Sends one packet on a connected UDP socket and tells which send errors are transient.
 */
#include "bvtime_sync/transport/udp_sender.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace bvtime_sync {

std::error_code send_udp(int socket, std::span<const std::uint8_t> packet) {
    for (;;) {
        if (::send(socket, packet.data(), packet.size(), MSG_NOSIGNAL) >= 0) return {};
        // A signal that interrupts the call sends nothing, so the same packet is tried again.
        if (errno != EINTR) return {errno, std::generic_category()};
    }
}

bool is_transient_send_error(std::error_code error) {
    // Error numbers have these meanings only in the two errno-based categories.
    if (error.category() != std::generic_category() && error.category() != std::system_category())
        return false;
    switch (error.value()) {
        case EPERM:
        case ENOBUFS:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        // On a connected UDP socket this can report the fate of an earlier packet.
        case ECONNREFUSED:
            return true;
        default:
            return false;
    }
}

}  // namespace bvtime_sync
