#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "webtransport/client_config.h"
#include "webtransport/udp/socket_buffers.h"

namespace orvane::webtransport {

// The socket of a client endpoint, shared by the endpoint handle and its session.
class EndpointState {
 public:
  EndpointState(asio::io_context& io, ClientConfig config)
      : socket(io), config(std::move(config)) {}

  asio::ip::udp::socket socket;
  const ClientConfig config;
  SocketBuffers buffers;
  // The socket is connected to one server and read by one session.
  bool carries_session = false;
};

}  // namespace orvane::webtransport
