#pragma once

#include <asio/ip/udp.hpp>

namespace orvane::webtransport {

// A socket's receive and send buffers in bytes as granted (Asio halves the doubled figure
// Linux reports, which counts the kernel's bookkeeping too).
struct SocketBuffers {
  int receive = 0;
  int send = 0;
};

// A few MiB of buffer let a burst of packets wait for the loop instead of being dropped
// by the kernel; the system caps the request at its limit (net.core.rmem_max and
// wmem_max) without failing.
inline constexpr int kSocketBufferRequest = 4 << 20;

// Asks for `bytes` of receive and send buffer and reads back what the system granted.
SocketBuffers enlarge_socket_buffers(asio::ip::udp::socket& socket, int bytes);

}  // namespace orvane::webtransport
