#pragma once

#include <chrono>

namespace orvane::webtransport {

// How long a thread that has run out of work keeps polling its sources before it
// blocks. Blocking costs a sleep and a wake-up, which on a virtual machine take far
// longer than the work of a round trip; polling costs the CPU it burns. So the
// window follows what polling would have found lately: it grows while the next work
// keeps coming within the cap, and drops to zero once a wait outlasts the cap, so an
// idle thread never polls. Polling also stops for a while once polls keep giving the
// processor to other threads: then the CPU is wanted and the window would only take it.
// Pure: time is passed in, and the caller does the polling and the measuring.
class PollWindow {
 public:
  using Duration = std::chrono::nanoseconds;
  using Time = std::chrono::steady_clock::time_point;

  // Long enough to catch a loopback round trip through a relay; short enough that a
  // poll that finds nothing costs little.
  static constexpr Duration kDefaultCap = std::chrono::microseconds(200);

  struct Limits {
    // The longest poll; zero turns polling off.
    Duration cap = kDefaultCap;
    // The first window once polling would have paid; it doubles from there.
    Duration grow_start = std::chrono::microseconds(10);
    // How long polling stays off once polls gave way, doubled each time it closes so
    // again before a poll keeps the processor, up to the longest.
    Duration backoff = std::chrono::milliseconds(50);
    Duration longest_backoff = std::chrono::seconds(2);
    // How many waits past the cap in a row close the window. Threads that hand work to
    // one another want more than one: a wait of one then holds the other's sleep and
    // wake-up, so closing at the first would keep both asleep once either slept.
    int long_waits_to_close = 1;
    // How many polls in a row that gave way close the window. A lone one is most often
    // the kernel's own work on this processor (its softirq thread running the network
    // stack, loopback traffic included), which is done at once and waits for no poll;
    // a thread that wants the processor makes poll after poll give way.
    int gave_way_to_close = 2;
    // A poll that lost its processor for longer than this closes the window by itself:
    // whoever took it had a time slice's worth of work, as a thread that wants the
    // processor has and the kernel's own brief work has not.
    Duration long_absence = std::chrono::microseconds(250);
  };

  PollWindow() : PollWindow(Limits{}) {}
  explicit PollWindow(Limits limits) : limits_(limits), backoff_(limits.backoff) {}

  // How long to poll from `now` before blocking; zero: block at once.
  Duration window(Time now) const;

  // The thread ran out of work and the next work came `waited` later, found by a
  // poll or ending a sleep.
  void waited(Duration waited, Time now);

  // A poll that offered the processor to others ended, and nobody took it.
  void kept_processor();

  // A poll ended at `now` after the thread had left its processor to another thread
  // that was waiting for it, and been away from it for `away` in all.
  void gave_way(Duration away, Time now);

 private:
  bool off(Time now) const { return now < off_until_; }
  void close_for_backoff(Time now);

  Limits limits_;
  Duration window_{};
  int long_waits_ = 0;
  int gave_way_ = 0;
  Duration backoff_;
  Time off_until_{};
};

}  // namespace orvane::webtransport
