#include "relay/poll_loop.h"

#include <time.h>

#include <chrono>

namespace orvane::relay {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

void run_polling(asio::io_context& io, webtransport::PollWindow window) {
  for (;;) {
    if (io.poll() > 0) continue;
    if (io.stopped()) return;
    const Clock::time_point idle_since = Clock::now();
    const auto span = window.window(idle_since);
    if (span > Clock::duration::zero()) {
      const auto cpu_before = thread_cpu_time();
      bool found = false;
      Clock::time_point now = idle_since;
      while (!found && now - idle_since < span) {
        found = io.poll_one() > 0;
        now = Clock::now();
      }
      window.polled(now - idle_since, thread_cpu_time() - cpu_before, now);
      if (found) {
        window.waited(now - idle_since, now);
        continue;
      }
      if (io.stopped()) return;
    }
    if (io.run_one() == 0) return;
    const Clock::time_point woken = Clock::now();
    window.waited(woken - idle_since, woken);
  }
}

}  // namespace orvane::relay
