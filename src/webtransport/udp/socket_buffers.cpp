#include "webtransport/udp/socket_buffers.h"

#include <asio/socket_base.hpp>

namespace orvane::webtransport {

SocketBuffers enlarge_socket_buffers(asio::ip::udp::socket& socket, int bytes) {
  asio::error_code ignored;
  // A refusal leaves the system's default, which works, only with less room for bursts.
  socket.set_option(asio::socket_base::receive_buffer_size(bytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
  asio::socket_base::receive_buffer_size receive;
  asio::socket_base::send_buffer_size send;
  socket.get_option(receive, ignored);
  socket.get_option(send, ignored);
  return {receive.value(), send.value()};
}

}  // namespace orvane::webtransport
