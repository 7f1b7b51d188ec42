#include "webtransport/udp/receive_offload_hold.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "webtransport/udp/packet_reader.h"

namespace orvane::webtransport {

ReceiveOffloadHold::ReceiveOffloadHold() {
  // An IPv6 socket switches on the IPv4 path as well; clients' sockets are dual-stack.
  const int socket = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket < 0) return;
  if (!enable_receive_coalescing(socket)) {
    ::close(socket);
    return;
  }
  socket_ = socket;
}

ReceiveOffloadHold::~ReceiveOffloadHold() {
  if (socket_ >= 0) ::close(socket_);
}

}  // namespace orvane::webtransport
