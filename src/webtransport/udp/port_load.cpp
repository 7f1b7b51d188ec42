#include "webtransport/udp/port_load.h"

namespace orvane::webtransport {

PortLoad::PortLoad(std::size_t endpoints)
    : counts_(std::make_unique<std::atomic<std::size_t>[]>(endpoints)), size_(endpoints) {}

std::size_t PortLoad::place(std::size_t here) {
  for (;;) {
    // Scanning from here keeps a tie here: no hand-over, no other thread woken.
    std::size_t least = here;
    std::size_t fewest = counts_[here].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < size_; ++i) {
      const std::size_t count = counts_[i].load(std::memory_order_relaxed);
      if (count < fewest) {
        least = i;
        fewest = count;
      }
    }
    // Counts only grow between the reads and this exchange unless connections end, so the
    // one taken is still a minimum when it succeeds.
    if (counts_[least].compare_exchange_weak(fewest, fewest + 1, std::memory_order_relaxed)) {
      return least;
    }
  }
}

void PortLoad::add(std::size_t endpoint) {
  counts_[endpoint].fetch_add(1, std::memory_order_relaxed);
}

void PortLoad::remove(std::size_t endpoint) {
  counts_[endpoint].fetch_sub(1, std::memory_order_relaxed);
}

std::vector<std::size_t> PortLoad::counts() const {
  std::vector<std::size_t> counts(size_);
  for (std::size_t i = 0; i < size_; ++i) counts[i] = counts_[i].load(std::memory_order_relaxed);
  return counts;
}

}  // namespace orvane::webtransport
