#pragma once

#include <optional>
#include <vector>

#include "client/client_shared.h"

namespace orvane::client {

// The oldest queued frame; nothing when the queue is empty or closed.
std::optional<Bytes> take_frame(QueueReceiver<Bytes>& inbound);

// Every frame queued up to the first take that finds none, oldest first.
std::vector<Bytes> take_all_frames(QueueReceiver<Bytes>& inbound);

}  // namespace orvane::client
