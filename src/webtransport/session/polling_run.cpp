#include "webtransport/session/polling_run.h"

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>

namespace orvane::webtransport {
namespace {

using Clock = std::chrono::steady_clock;

// What this thread has done with its processor so far: how often it has had to leave
// it to another thread while it could still run (a yield that found someone waiting, or
// a preemption), and how long it has run. A poll that saw the count move took the
// processor from someone who wanted it; its wall time less its run time is how long it
// was away. The wall time alone would not tell: on a virtual machine the host takes
// processors away unseen, and a poll that loses time to the host takes nothing from this
// machine's threads.
struct ProcessorUse {
  long given_up;
  std::chrono::microseconds ran;
  Clock::time_point at;
};

ProcessorUse processor_use() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return {usage.ru_nivcsw, micros(usage.ru_utime) + micros(usage.ru_stime), Clock::now()};
}

// When a handler was found ready within `budget` of `idle_since` (and ran), or
// nothing when none was.
std::optional<Clock::time_point> poll_for(asio::io_context& io, PollWindow& window,
                                          Clock::time_point idle_since,
                                          std::chrono::nanoseconds budget) {
  const ProcessorUse before = processor_use();
  std::optional<Clock::time_point> found;
  bool offered = false;
  for (Clock::time_point look = idle_since; look - idle_since < budget && !io.stopped();
       look = Clock::now()) {
    if (io.poll_one() > 0) {
      found = look;
      break;
    }
    // Whoever else wants this core gets it now, and the poll sees that it did.
    sched_yield();
    offered = true;
  }
  const ProcessorUse after = processor_use();
  // A poll that found work before it ever offered the processor cannot tell whether
  // anyone wanted it, so it neither closes the window nor clears a poll that gave way.
  if (after.given_up != before.given_up) {
    window.gave_way((after.at - before.at) - (after.ran - before.ran), after.at);
  } else if (offered) {
    window.kept_processor();
  }
  return found;
}

}  // namespace

void run_with_polling(asio::io_context& io, PollWindow& window) {
  for (;;) {
    while (io.poll_one() > 0) {
    }
    if (io.stopped()) return;
    const Clock::time_point idle_since = Clock::now();
    const std::chrono::nanoseconds budget = window.window(idle_since);
    std::optional<Clock::time_point> work;
    if (budget > std::chrono::nanoseconds::zero()) work = poll_for(io, window, idle_since, budget);
    if (!work) {
      if (io.run_one() == 0) return;
      // Its handler's run counts as part of the wait; handlers are short.
      work = Clock::now();
    }
    window.waited(*work - idle_since, Clock::now());
  }
}

}  // namespace orvane::webtransport
