#include "webtransport/session/polling_run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace orvane::webtransport {
namespace {

using namespace std::chrono_literals;

// Another thread posts handlers one at a time, each as soon as the one before has
// run: the waits between them are short, so the window opens up to its cap and the
// runner polls for most of them. A timer falls due meanwhile. Whatever the window,
// every handler runs once and in order, the timer fires, and the runner ends as
// run() would: when the work is done, or when stopped from outside.
TEST(PollingRun, RunsEveryPostAndTimerAndEndsLikeRun) {
  constexpr int kPosts = 300;
  for (const auto cap : {0us, 200us, 10000us}) {
    for (const bool stopped_from_outside : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cap " << cap.count() << " us"
                                      << (stopped_from_outside ? ", stopped" : ", done"));
      asio::io_context io;
      auto work = asio::make_work_guard(io);
      PollWindow window({.cap = cap});
      std::atomic<bool> timer_fired = false;
      asio::steady_timer timer(io, 2ms);
      timer.async_wait([&](const std::error_code&) { timer_fired = true; });
      std::vector<int> order;
      std::atomic<int> handled = 0;
      // A runner that ended early fails the test instead of hanging it.
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      const auto reached = [&](auto done) {
        while (!done()) {
          if (std::chrono::steady_clock::now() > give_up) return false;
          std::this_thread::yield();
        }
        return true;
      };
      std::thread runner([&] { run_with_polling(io, window); });
      for (int i = 0; i < kPosts; ++i) {
        asio::post(io, [&, i] {
          order.push_back(i);
          handled.store(i + 1, std::memory_order_release);
        });
        if (!reached([&] { return handled.load(std::memory_order_acquire) == i + 1; })) break;
      }
      EXPECT_TRUE(reached([&] { return timer_fired.load(); }));
      if (stopped_from_outside) {
        io.stop();
      } else {
        work.reset();
      }
      runner.join();
      std::vector<int> expected(kPosts);
      std::iota(expected.begin(), expected.end(), 0);
      EXPECT_EQ(order, expected);
      EXPECT_TRUE(io.stopped());
    }
  }
}

// Pins the calling thread to one processor; false when the system does not let it.
bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// A runner whose window is open shares its processor with a thread that spins: its polls
// now keep that thread from the processor, and polling turns off. With a cap no wait
// reaches and a backoff longer than the test, the window would stay open for as long as
// the runner kept it if it did not see that. The spinner takes the processor for a time
// slice and leaves it for a while, so the runner's polls that gave way come between ones
// that kept it.
TEST(PollingRun, APollThatKeepsAnotherThreadFromTheProcessorTurnsPollingOff) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  PollWindow window({.cap = 10s, .backoff = 1h, .longest_backoff = 1h});
  std::atomic<bool> pinned = true;
  std::atomic<int> handled = 0;
  std::thread runner([&] {
    pinned = pin_to(cpu);
    run_with_polling(io, window);
  });
  const auto post_in_turn = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int expected = handled.load() + 1;
      asio::post(io, [&] { handled.fetch_add(1); });
      while (handled.load() < expected) std::this_thread::yield();
    }
  };
  post_in_turn(50);  // opens the window

  std::atomic<bool> spin = true;
  std::atomic<bool> spinning = false;
  std::thread competitor([&] {
    if (!pin_to(cpu)) pinned = false;
    spinning = true;
    while (spin.load(std::memory_order_relaxed)) {
    }
  });
  // Posted before the spinner runs, they would all be handled with the processor free.
  while (!spinning) std::this_thread::yield();
  post_in_turn(20);
  spin = false;
  competitor.join();
  work.reset();
  runner.join();
  if (!pinned) GTEST_SKIP() << "the system does not let a thread be pinned to a processor";
  EXPECT_EQ(window.window(std::chrono::steady_clock::now()), PollWindow::Duration::zero());
}

}  // namespace
}  // namespace orvane::webtransport
