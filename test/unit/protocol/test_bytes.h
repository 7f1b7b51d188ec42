#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/datagram.h"

namespace orvane::protocol::testing {

// Bytes that differ from their neighbours and repeat only every 251 positions, so a
// piece copied from the wrong offset shows.
inline Bytes patterned(std::size_t length, std::uint8_t seed = 0) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
  }
  return bytes;
}

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace orvane::protocol::testing
