#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "webtransport/bytes.h"
#include "webtransport/session/memory_budget.h"

namespace orvane::webtransport {

// Buffers of datagrams that have been used up, kept for the next datagrams of one queue. A
// queue that allocates a buffer for every datagram and frees it soon after runs past the
// allocator's small per-thread cache in any burst, and then every free takes the allocator's
// slow path. The room kept is bounded and charged to the budget, if one is given: a buffer
// beyond the bound, or one the budget refuses, is freed. One thread.
class SpareBuffers {
 public:
  SpareBuffers() = default;
  SpareBuffers(std::size_t max_room, std::shared_ptr<MemoryBudget> budget)
      : max_room_(max_room), charge_(std::move(budget)) {}

  // An empty buffer, with the room of one given back earlier when there is one.
  Bytes take();
  // Keeps the buffer's room for a later take(), within the bound.
  void give(Bytes buffer);
  // The room kept now.
  std::size_t room() const { return room_; }

 private:
  std::size_t max_room_ = 0;
  std::size_t room_ = 0;
  std::vector<Bytes> spare_;
  BudgetCharge charge_;
};

}  // namespace orvane::webtransport
