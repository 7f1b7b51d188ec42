#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "protocol/datagram.h"

namespace orvane::protocol {

// What a received payload turned out to be. Every view points into the payload
// that was decoded and is valid only as long as it is.

// Empty payloads, chunks shorter than their header and control texts that are not UTF-8.
struct Ignored {};

struct ControlMessage {
  std::string_view text;  // valid UTF-8, not yet interpreted
};

struct FrameDatagram {
  std::span<const std::uint8_t> frame;  // may be empty
};

struct ChunkDatagram {
  std::uint16_t frame_id;
  std::uint8_t index;
  std::uint8_t count;  // not checked against index here; reassembly decides
  std::span<const std::uint8_t> data;
};

struct UnknownKind {
  std::uint8_t kind;
};

using DecodedDatagram =
    std::variant<Ignored, ControlMessage, FrameDatagram, ChunkDatagram, UnknownKind>;

DecodedDatagram decode_datagram(std::span<const std::uint8_t> payload);

}  // namespace orvane::protocol
