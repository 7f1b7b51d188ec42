#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace orvane::worker {

using SteadyTime = std::chrono::steady_clock::time_point;

// The one way the worker sleeps: until a deadline, or until something wakes it.
// Made once per loop and reused for every wait, on the worker's thread only.
class Alarm {
 public:
  virtual ~Alarm() = default;

  // Returns at the deadline or once wake() has been called, whichever comes first.
  // A wake() made while nobody slept ends the next sleep at once, so a wake that
  // comes between a check and the sleep after it is never lost.
  virtual asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
  virtual void wake() = 0;
  // The same, from a handler of its own on the worker's executor, with nothing of the
  // sleeper or what it calls on the stack: the sleep may end within this call.
  virtual void wake_in_this_turn() = 0;
};

// Time as the worker sees it: the steady clock, or a scripted one in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual std::unique_ptr<Alarm> make_alarm() = 0;
};

}  // namespace orvane::worker
