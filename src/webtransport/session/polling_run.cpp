#include "webtransport/session/polling_run.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <optional>

namespace orvane::webtransport {
namespace {

using Clock = std::chrono::steady_clock;

// How often this thread has had to leave its processor to another thread while it could
// still run: a yield that found someone waiting, or a preemption. A poll that saw one
// took the processor from someone who wanted it.
long processor_given_up() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// How long this thread has run. A poll's wall time less this is how long it was away from
// its processor. The wall time alone would not tell: on a virtual machine the host takes
// processors away unseen, and a poll that loses time to the host takes nothing from this
// machine's threads. (getrusage's run times are only brought up to date now and then.)
std::chrono::nanoseconds thread_run_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// When a handler was found ready within `budget` of `idle_since` (and ran), or
// nothing when none was.
std::optional<Clock::time_point> poll_for(asio::io_context& io, PollWindow& window,
                                          Clock::time_point idle_since,
                                          std::chrono::nanoseconds budget) {
  const long given_up_before = processor_given_up();
  const std::chrono::nanoseconds ran_before = thread_run_time();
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
  // A poll that found work before it ever offered the processor cannot tell whether
  // anyone wanted it, so it neither closes the window nor clears a poll that gave way.
  if (processor_given_up() != given_up_before) {
    const std::chrono::nanoseconds ran = thread_run_time() - ran_before;
    const Clock::time_point ended = Clock::now();
    window.gave_way((ended - idle_since) - ran, ended);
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
