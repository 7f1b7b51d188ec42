#pragma once

#include <cstdint>
#include <span>

#include "client/chunk_counter.h"
#include "client/client_shared.h"

namespace orvane::client {

// Encodes one frame, whole or split into numbered chunks, and queues its datagrams in
// order. True when the queue took every datagram; false when the worker has released
// the queue, the counter could not be locked, or the frame needs more chunks than the
// chunk header can number (then nothing is queued and no id is used).
bool send_frame(QueueSender<Bytes>& outbound, ChunkCounter& counter,
                std::span<const std::uint8_t> frame);

}  // namespace orvane::client
