/*
 * Adds and removes the varint prefix that ties a datagram to its session's CONNECT stream.
 */
#include "webtransport/h3/datagram_prefix.h"

#include "webtransport/h3/varint.h"

namespace orvane::webtransport {

Bytes prefix_datagram(std::uint64_t session_stream_id, std::span<const std::uint8_t> payload) {
  // Client-opened bidirectional stream ids are multiples of four, so nothing is lost: stream 8
  // becomes 2 and is restored as 8.
  const std::uint64_t quarter_id = session_stream_id / 4;
  Bytes out;
  out.reserve(varint_size(quarter_id) + payload.size());
  append_varint(out, quarter_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::pair<std::uint64_t, std::span<const std::uint8_t>>> split_datagram_prefix(
    std::span<const std::uint8_t> datagram) {
  const auto quarter_id = read_varint(datagram);
  // Stream ids stay below 2^62, so larger quarter ids are malformed.
  if (!quarter_id || quarter_id->value > (kMaxVarint >> 2)) return std::nullopt;
  // The payload is a view into the caller's datagram, not a copy.
  return std::pair{quarter_id->value * 4, datagram.subspan(quarter_id->length)};
}

}  // namespace orvane::webtransport
