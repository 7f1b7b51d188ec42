#pragma once

#include <string>

#include "protocol/datagram.h"

namespace orvane::relay {

// 52:54:0a:1b:00:ff
std::string mac_text(const protocol::MacAddress& mac);

// 10.0.2.15
std::string ipv4_text(const protocol::Ipv4Address& address);

}  // namespace orvane::relay
