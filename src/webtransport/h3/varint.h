#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "webtransport/bytes.h"

// QUIC variable-length integers (RFC 9000 §16): the two high bits of the first
// byte give the length (1, 2, 4 or 8 bytes), the rest is the value, big-endian.
namespace orvane::webtransport {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Bytes needed for v; v must not exceed kMaxVarint.
std::size_t varint_size(std::uint64_t v);

// Appends the shortest encoding of v; v must not exceed kMaxVarint (higher bits are dropped).
void append_varint(Bytes& out, std::uint64_t v);

struct VarintRead {
  std::uint64_t value;
  std::size_t length;
};

// Reads one varint from the start of in; nullopt when in holds only part of it.
std::optional<VarintRead> read_varint(std::span<const std::uint8_t> in);

}  // namespace orvane::webtransport
