#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <optional>

namespace orvane::worker {

using SteadyTime = std::chrono::steady_clock::time_point;

// A tick schedule fixed at its start: ticks fall due at start, start + period,
// start + 2 * period, ... Taking a tick moves the schedule by exactly one period,
// so ticks missed while the loop was busy fall due one after another until the
// schedule has caught up; none is skipped and none is postponed.
class PeriodicDeadline {
 public:
  PeriodicDeadline(SteadyTime first_tick, std::chrono::steady_clock::duration period)
      : next_tick_(first_tick), period_(period) {}

  bool due(SteadyTime now) const { return now >= next_tick_; }
  SteadyTime next_tick() const { return next_tick_; }
  void take_tick() { next_tick_ += period_; }

 private:
  SteadyTime next_tick_;
  std::chrono::steady_clock::duration period_;
};

// The event sources of a session, in the cyclic order in which they are examined.
enum class EventSource : std::size_t { Drain = 0, Heartbeat = 1, Receive = 2 };
inline constexpr std::size_t kEventSourceCount = 3;

using ReadySources = std::bitset<kEventSourceCount>;

inline ReadySources ready_sources(bool drain_due, bool heartbeat_due, bool receive_ready) {
  ReadySources ready;
  ready[static_cast<std::size_t>(EventSource::Drain)] = drain_due;
  ready[static_cast<std::size_t>(EventSource::Heartbeat)] = heartbeat_due;
  ready[static_cast<std::size_t>(EventSource::Receive)] = receive_ready;
  return ready;
}

// The first ready source in cyclic order from `start` (an index below
// kEventSourceCount). With `start` drawn at random each time, no source can
// starve another.
std::optional<EventSource> pick_ready_source(ReadySources ready, std::size_t start);

}  // namespace orvane::worker
