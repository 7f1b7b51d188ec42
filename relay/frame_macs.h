#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/datagram.h"

namespace orvane::relay {

// The addresses of an Ethernet frame the relay has already checked is at least a header long.
inline protocol::MacAddress destination_mac(std::span<const std::uint8_t> frame) {
  protocol::MacAddress mac;
  std::copy_n(frame.begin(), mac.size(), mac.begin());
  return mac;
}

inline protocol::MacAddress source_mac(std::span<const std::uint8_t> frame) {
  protocol::MacAddress mac;
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(mac.size()), mac.size(), mac.begin());
  return mac;
}

}  // namespace orvane::relay
