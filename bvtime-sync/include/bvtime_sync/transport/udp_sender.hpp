#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

namespace bvtime_sync {

// Hands one UDP packet to the kernel on a connected socket: no error when it
// was taken, else the error of the refused send. Production sends with
// send(2); tests put faults in between.
using UdpSender = std::function<std::error_code(int socket, std::span<const std::uint8_t> packet)>;

std::error_code send_udp(int socket, std::span<const std::uint8_t> packet);

// A refusal that loses the one packet and leaves the connection usable: a
// firewall rule (EPERM), a full buffer (ENOBUFS, EAGAIN), an ICMP error
// reported on the send (ECONNREFUSED).
bool is_transient_send_error(std::error_code error);

}  // namespace bvtime_sync
