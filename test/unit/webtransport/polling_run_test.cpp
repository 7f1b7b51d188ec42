#include "webtransport/session/polling_run.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::webtransport
