#include "webtransport/session/polling_run.h"

#include <sched.h>
#include <time.h>

#include <chrono>
#include <optional>

namespace orvane::webtransport {
namespace {

using Clock = std::chrono::steady_clock;

// The CPU time this thread has had: what a poll took for itself, as against the
// wall time it lasted.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// When a handler was found ready within `budget` of `idle_since` (and ran), or
// nothing when none was.
std::optional<Clock::time_point> poll_for(asio::io_context& io, PollWindow& window,
                                          Clock::time_point idle_since,
                                          std::chrono::nanoseconds budget) {
  const std::chrono::nanoseconds cpu_before = thread_cpu_time();
  std::optional<Clock::time_point> found;
  for (Clock::time_point look = idle_since; look - idle_since < budget && !io.stopped();
       look = Clock::now()) {
    if (io.poll_one() > 0) {
      found = look;
      break;
    }
    // Whoever else wants this core gets it now, and the poll sees that it did.
    sched_yield();
  }
  const Clock::time_point end = Clock::now();
  window.polled(end - idle_since, thread_cpu_time() - cpu_before, end);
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
