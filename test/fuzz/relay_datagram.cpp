// A datagram from the relay, as the session loop classifies it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "fuzz_check.h"
#include "protocol/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  const auto decoded = orvane::protocol::decode_datagram(payload);
  if (const auto* frame = std::get_if<orvane::protocol::FrameDatagram>(&decoded)) {
    FUZZ_CHECK(frame->frame.size() + 1 == size);
  } else if (const auto* chunk = std::get_if<orvane::protocol::ChunkDatagram>(&decoded)) {
    FUZZ_CHECK(chunk->data.size() + 5 == size);
    FUZZ_CHECK(chunk->data.data() == data + 5);
  } else if (const auto* control = std::get_if<orvane::protocol::ControlMessage>(&decoded)) {
    FUZZ_CHECK(control->text.size() + 1 == size);
  }
  return 0;
}
