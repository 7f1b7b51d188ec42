#include <iterator>

#include "worker/session_schedule.h"

namespace orvane::worker {
namespace {

using std::chrono::seconds;

// The waits before the first repeats; every later one waits the last of them.
constexpr seconds kFirstWaits[] = {seconds(1), seconds(2), seconds(4), seconds(8)};
constexpr seconds kLaterWait{15};

}  // namespace

SteadyTime RegisterRepeats::point(std::size_t index) const {
  SteadyTime at = registered_at_;
  constexpr std::size_t first_count = std::size(kFirstWaits);
  for (std::size_t i = 0; i <= index && i < first_count; ++i) at += kFirstWaits[i];
  if (index >= first_count) at += kLaterWait * static_cast<int>(index + 1 - first_count);
  return at;
}

std::optional<SteadyTime> RegisterRepeats::next() const {
  if (answered_) return std::nullopt;
  return point(next_index_);
}

bool RegisterRepeats::due(SteadyTime now) const {
  const auto at = next();
  return at && now >= *at;
}

void RegisterRepeats::take(SteadyTime now) {
  while (point(next_index_) <= now) ++next_index_;
}

std::optional<EventSource> pick_ready_source(ReadySources ready, std::size_t start) {
  for (std::size_t step = 0; step < kEventSourceCount; ++step) {
    const std::size_t index = (start + step) % kEventSourceCount;
    if (ready[index]) return static_cast<EventSource>(index);
  }
  return std::nullopt;
}

}  // namespace orvane::worker
