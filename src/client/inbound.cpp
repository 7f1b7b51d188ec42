/*
 * Takes received frames off the queue without blocking; Empty and Closed look alike here, so a
 * caller that must tell them apart asks the receiver's peek().
 */
#include "client/inbound.h"

#include <utility>

namespace orvane::client {

std::optional<Bytes> take_frame(QueueReceiver<Bytes>& inbound) {
  Take<Bytes> take = inbound.try_take();
  if (take.state != TakeState::Item) return std::nullopt;
  return std::move(take.item);
}

std::vector<Bytes> take_all_frames(QueueReceiver<Bytes>& inbound) {
  std::vector<Bytes> frames;
  while (std::optional<Bytes> frame = take_frame(inbound)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace orvane::client
