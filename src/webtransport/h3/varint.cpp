/*
 * Converts between integers and QUIC varints; append_varint picks the shortest form, while
 * read_varint also accepts longer ones.
 */
#include "webtransport/h3/varint.h"

namespace orvane::webtransport {

std::size_t varint_size(std::uint64_t v) {
  if (v < (std::uint64_t{1} << 6)) return 1;
  if (v < (std::uint64_t{1} << 14)) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

void append_varint(Bytes& out, std::uint64_t v) {
  // Keeps the top two bits of an 8-byte value free for the length bits.
  v &= kMaxVarint;
  const std::size_t length = varint_size(v);
  const std::uint8_t length_bits = length == 1   ? 0x00
                                   : length == 2 ? 0x40
                                   : length == 4 ? 0x80
                                                 : 0xc0;
  for (std::size_t i = 0; i < length; ++i) {
    // Highest byte first: 300 is 0x012c, takes 2 bytes and becomes 0x41 0x2c.
    auto byte = static_cast<std::uint8_t>(v >> (8 * (length - 1 - i)));
    if (i == 0) byte |= length_bits;
    out.push_back(byte);
  }
}

std::optional<VarintRead> read_varint(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  // The top two bits are the exponent: 0x41 gives 1, so 2 bytes.
  const std::size_t length = std::size_t{1} << (in[0] >> 6);
  if (in.size() < length) return std::nullopt;
  std::uint64_t value = in[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | in[i];
  return VarintRead{value, length};
}

}  // namespace orvane::webtransport
