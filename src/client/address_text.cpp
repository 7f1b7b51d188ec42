/*
 * Formats addresses from fixed byte positions: a byte of 10 becomes 0a in a MAC address and 10 in
 * an IPv4 address.
 */
#include "client/address_text.h"

#include <fmt/format.h>

namespace orvane::client {

std::string mac_address_text(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

std::string ipv4_address_text(const Ipv4Address& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

}  // namespace orvane::client
