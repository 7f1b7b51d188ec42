#include "webtransport/udp/receive_offload_hold.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::webtransport {

ReceiveOffloadHold::ReceiveOffloadHold() {
  // An IPv6 socket switches on the IPv4 path as well; clients' sockets are dual-stack.
  const int socket = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket < 0) return;
  const int on = 1;
  if (setsockopt(socket, IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) {
    ::close(socket);
    return;
  }
  socket_ = socket;
}

ReceiveOffloadHold::~ReceiveOffloadHold() {
  if (socket_ >= 0) ::close(socket_);
}

}  // namespace orvane::webtransport
