#pragma once

#include <cstdint>
#include <mutex>

namespace orvane::client {

// Numbers the split frames of one client. Only the JavaScript side holds it; the
// mutex is held for a whole send so that the chunks of one frame stay together in
// the outbound queue and frame ids reach it in increasing order.
struct ChunkCounter {
  std::mutex mutex;
  std::uint16_t next_frame_id = 0;
};

}  // namespace orvane::client
