#pragma once

#include <string>

#include "client/client_shared.h"

namespace orvane::client {

// Six bytes as two lowercase hexadecimal digits each, joined by ':' (17 characters).
std::string mac_address_text(const MacAddress& mac);

// Four bytes in decimal without leading zeros, joined by '.'.
std::string ipv4_address_text(const Ipv4Address& address);

}  // namespace orvane::client
