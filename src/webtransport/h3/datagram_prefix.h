#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "webtransport/bytes.h"

// HTTP datagrams (RFC 9297 §2.1) start with the session's quarter stream id.
namespace orvane::webtransport {

// varint(session_stream_id / 4) followed by the payload, in one allocation.
Bytes prefix_datagram(std::uint64_t session_stream_id, std::span<const std::uint8_t> payload);

// The session's stream id and the payload after the prefix; nullopt when the
// prefix is truncated or gives an id beyond the stream id range.
std::optional<std::pair<std::uint64_t, std::span<const std::uint8_t>>> split_datagram_prefix(
    std::span<const std::uint8_t> datagram);

}  // namespace orvane::webtransport
