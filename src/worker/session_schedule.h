#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <optional>

#include "worker/clock.h"

namespace orvane::worker {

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

// When a Register that has not been answered goes out again: after waits of 1, 2,
// 4 and 8 s and then every 15 s, that is 1, 3, 7, 15, 30, 45 ... s into the
// session. A repeat that could only leave late does not pull the later ones
// forward: the next is the first point of the schedule after it.
class RegisterRepeats {
 public:
  explicit RegisterRepeats(SteadyTime registered_at) : registered_at_(registered_at) {}

  // Nothing once answered.
  std::optional<SteadyTime> next() const;
  bool due(SteadyTime now) const;
  // A repeat went out at `now`.
  void take(SteadyTime now);
  // The relay has answered: no repeat ever again.
  void stop() { answered_ = true; }

 private:
  SteadyTime point(std::size_t index) const;

  SteadyTime registered_at_;
  std::size_t next_index_ = 0;
  bool answered_ = false;
};

// The event sources of a session, in the cyclic order in which they are examined.
enum class EventSource : std::size_t { Outbound = 0, Heartbeat = 1, Register = 2, Receive = 3 };
inline constexpr std::size_t kEventSourceCount = 4;

using ReadySources = std::bitset<kEventSourceCount>;

struct SourceStates {
  bool outbound = false;
  bool heartbeat = false;
  bool register_repeat = false;
  bool receive = false;
};

inline ReadySources ready_sources(const SourceStates& states) {
  ReadySources ready;
  ready[static_cast<std::size_t>(EventSource::Outbound)] = states.outbound;
  ready[static_cast<std::size_t>(EventSource::Heartbeat)] = states.heartbeat;
  ready[static_cast<std::size_t>(EventSource::Register)] = states.register_repeat;
  ready[static_cast<std::size_t>(EventSource::Receive)] = states.receive;
  return ready;
}

// The first ready source in cyclic order from `start` (an index below
// kEventSourceCount). With `start` drawn at random each time, no source can
// starve another.
std::optional<EventSource> pick_ready_source(ReadySources ready, std::size_t start);

}  // namespace orvane::worker
