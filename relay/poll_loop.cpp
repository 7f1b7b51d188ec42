#include "relay/poll_loop.h"

#include <sched.h>
#include <time.h>

#include <chrono>
#include <optional>

namespace orvane::relay {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// When a look within span of idle_since found a handler (which then ran); nothing if none did.
std::optional<Clock::time_point> poll_for(asio::io_context& io, webtransport::PollWindow& window,
                                          Clock::time_point idle_since,
                                          std::chrono::nanoseconds span) {
  const auto cpu_before = thread_cpu_time();
  std::optional<Clock::time_point> found;
  for (Clock::time_point look = idle_since; look - idle_since < span && !io.stopped();
       look = Clock::now()) {
    if (io.poll_one() > 0) {
      found = look;
      break;
    }
    // Whoever else wants this core gets it now, and the poll's CPU against its wall time
    // shows that they did.
    sched_yield();
  }
  const Clock::time_point end = Clock::now();
  window.polled(end - idle_since, thread_cpu_time() - cpu_before, end);
  return found;
}

}  // namespace

void run_polling(asio::io_context& io, webtransport::PollWindow window) {
  for (;;) {
    while (io.poll_one() > 0) {
    }
    if (io.stopped()) return;
    const Clock::time_point idle_since = Clock::now();
    const auto span = window.window(idle_since);
    std::optional<Clock::time_point> work;
    if (span > std::chrono::nanoseconds::zero()) work = poll_for(io, window, idle_since, span);
    if (!work) {
      if (io.run_one() == 0) return;
      work = Clock::now();  // the handler's run counts as part of the wait; handlers are short
    }
    window.waited(*work - idle_since, Clock::now());
  }
}

}  // namespace orvane::relay
