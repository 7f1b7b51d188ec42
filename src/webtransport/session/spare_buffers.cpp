/*
 * Reuses the newest spare first, keeping room_ and the budget charge equal to the spares' total
 * capacity.
 */
#include "webtransport/session/spare_buffers.h"

namespace orvane::webtransport {

Bytes SpareBuffers::take() {
  if (spare_.empty()) return {};
  Bytes buffer = std::move(spare_.back());
  spare_.pop_back();
  room_ -= buffer.capacity();
  charge_.remove(buffer.capacity());
  buffer.clear();
  return buffer;
}

void SpareBuffers::give(Bytes buffer) {
  const std::size_t room = buffer.capacity();
  // The charge is tried last, so a buffer over the bound is never charged.
  if (room == 0 || room_ + room > max_room_ || !charge_.add(room)) return;
  room_ += room;
  spare_.push_back(std::move(buffer));
}

}  // namespace orvane::webtransport
