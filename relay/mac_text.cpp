/*
 * Renders addresses as text through stack buffers sized for the longest result.
 */
#include "relay/mac_text.h"

#include <cstdio>

namespace orvane::relay {

std::string mac_text(const protocol::MacAddress& mac) {
  // 17 characters and the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::string ipv4_text(const protocol::Ipv4Address& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return text;
}

}  // namespace orvane::relay
