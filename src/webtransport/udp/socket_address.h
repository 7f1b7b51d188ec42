/*
 * Converts an Asio UDP endpoint into the QUIC layer's address-and-length pair, copying only the
 * bytes the endpoint reports as its size.
 */
#pragma once

#include <asio/ip/udp.hpp>

#include <cstring>

#include "webtransport/quic/connection.h"

namespace orvane::webtransport {

inline quic::SocketAddress to_socket_address(const asio::ip::udp::endpoint& endpoint) {
  quic::SocketAddress address;
  std::memcpy(&address.storage, endpoint.data(), endpoint.size());
  address.length = static_cast<socklen_t>(endpoint.size());
  return address;
}

}  // namespace orvane::webtransport
