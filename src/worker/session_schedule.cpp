#include "worker/session_schedule.h"

namespace orvane::worker {

std::optional<EventSource> pick_ready_source(ReadySources ready, std::size_t start) {
  for (std::size_t step = 0; step < kEventSourceCount; ++step) {
    const std::size_t index = (start + step) % kEventSourceCount;
    if (ready[index]) return static_cast<EventSource>(index);
  }
  return std::nullopt;
}

}  // namespace orvane::worker
