#include "worker/polling_runner.h"

#include <sched.h>
#include <time.h>

#include <chrono>

namespace orvane::worker {
namespace {

using Clock = std::chrono::steady_clock;

// The CPU time this thread has had: what a poll took for itself, as against the
// wall time it lasted.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whether a handler became ready within `budget` of `idle_since` and ran.
bool poll_for(asio::io_context& io, webtransport::PollWindow& window, Clock::time_point idle_since,
              std::chrono::nanoseconds budget) {
  const std::chrono::nanoseconds cpu_before = thread_cpu_time();
  bool found = false;
  Clock::time_point now = idle_since;
  while (now - idle_since < budget && !io.stopped()) {
    if (io.poll_one() > 0) {
      found = true;
      break;
    }
    // Whoever else wants this core gets it now, and the poll sees that it did.
    sched_yield();
    now = Clock::now();
  }
  now = Clock::now();
  window.polled(now - idle_since, thread_cpu_time() - cpu_before, now);
  return found;
}

}  // namespace

void run_with_polling(asio::io_context& io, webtransport::PollWindow& window) {
  for (;;) {
    while (io.poll_one() > 0) {
    }
    if (io.stopped()) return;
    const Clock::time_point idle_since = Clock::now();
    const std::chrono::nanoseconds budget = window.window(idle_since);
    if (budget <= std::chrono::nanoseconds::zero() || !poll_for(io, window, idle_since, budget)) {
      if (io.run_one() == 0) return;
    }
    const Clock::time_point now = Clock::now();
    window.waited(now - idle_since, now);
  }
}

}  // namespace orvane::worker
