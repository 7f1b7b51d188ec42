/*
 * Opens UDP sockets on loopback for tests and reports the address each one got.
 */
#include "webtransport/loopback_socket.h"

#include <sys/socket.h>

#include <stdexcept>

namespace orvane::test {

UniqueFd bound_loopback_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one; address_of tells which.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  // Asks for 4 MiB; the kernel may grant less, and that is not treated as an error.
  const int buffer = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

sockaddr_in address_of(const UniqueFd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

}  // namespace orvane::test
