#include "worker/steady_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace orvane::worker {
namespace {

using namespace std::chrono_literals;

// A sleeper on the real alarm, on the test's io_context: each sleep's end is counted
// and timed.
struct Sleeper {
  asio::io_context io;
  SteadyClock clock{io.get_executor()};
  std::shared_ptr<Alarm> alarm = clock.make_alarm();
  int ended = 0;
  SteadyTime ended_at{};

  void sleep_until(SteadyTime deadline) {
    asio::co_spawn(
        io,
        [this, deadline]() -> asio::awaitable<void> {
          co_await alarm->sleep_until(deadline);
          ++ended;
          ended_at = std::chrono::steady_clock::now();
        },
        asio::detached);
    io.restart();
    io.poll();
  }
  // Runs the io_context until the sleep that is under way ends, for at most `limit`.
  void run_until_ended(int count, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (ended < count && std::chrono::steady_clock::now() < give_up) io.run_one_for(10ms);
  }
};

TEST(SteadyAlarm, AWakeInItsOwnTurnResumesTheSleeperWithinTheCallAndAnyOtherWakeATurnLater) {
  Sleeper s;
  const SteadyTime far = std::chrono::steady_clock::now() + 1h;
  s.sleep_until(far);
  ASSERT_EQ(s.ended, 0);

  s.alarm->wake_in_this_turn();
  EXPECT_EQ(s.ended, 1);

  s.sleep_until(far);
  s.alarm->wake();
  s.alarm->wake();  // a second wake while the first is on its way adds nothing
  EXPECT_EQ(s.ended, 1);
  s.io.restart();
  s.io.poll();
  EXPECT_EQ(s.ended, 2);

  // Neither wake is left over to end the next sleep at once.
  s.sleep_until(far);
  s.io.restart();
  s.io.poll();
  EXPECT_EQ(s.ended, 2);
}

TEST(SteadyAlarm, AWakeWhileNobodySleepsEndsTheNextSleepAtOnce) {
  for (const bool in_this_turn : {false, true}) {
    Sleeper s;
    if (in_this_turn) {
      s.alarm->wake_in_this_turn();
    } else {
      s.alarm->wake();
    }
    s.sleep_until(std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(s.ended, 1) << (in_this_turn ? "in this turn" : "a turn later");
  }
}

// The timer is kept armed across wakes and re-armed only for another deadline: each sleep
// must still end at its own deadline, whichever came before it.
TEST(SteadyAlarm, EverySleepEndsAtItsOwnDeadlineAfterWakesAndChangedDeadlines) {
  Sleeper s;
  const SteadyTime start = std::chrono::steady_clock::now();
  const SteadyTime first = start + 150ms;
  s.sleep_until(first);
  s.alarm->wake_in_this_turn();  // early: the timer stays armed for `first`
  ASSERT_EQ(s.ended, 1);

  s.sleep_until(first);  // the same deadline again
  s.run_until_ended(2);
  ASSERT_EQ(s.ended, 2);
  EXPECT_GE(s.ended_at, first);

  const SteadyTime later = std::chrono::steady_clock::now() + 1h;
  s.sleep_until(later);
  s.alarm->wake_in_this_turn();
  ASSERT_EQ(s.ended, 3);
  // An earlier deadline than the one armed re-arms the timer.
  const SteadyTime sooner = std::chrono::steady_clock::now() + 50ms;
  s.sleep_until(sooner);
  s.run_until_ended(4);
  ASSERT_EQ(s.ended, 4);
  EXPECT_GE(s.ended_at, sooner);
  EXPECT_LT(s.ended_at, later);
}

// The sleeping coroutine owns its alarm, as the session loop does. An io_context that goes
// while it sleeps must take the coroutine and what its frame holds with it: an alarm that
// held the sleeper itself would keep them all alive.
TEST(SteadyAlarm, AnIoContextThatGoesWhileTheLoopSleepsTakesTheLoopWithIt) {
  enum class Before { Nothing, AWakeThatRan, AWakeOnItsWay };
  for (const Before before : {Before::Nothing, Before::AWakeThatRan, Before::AWakeOnItsWay}) {
    const auto frame_alive = std::make_shared<bool>(false);
    {
      asio::io_context io;
      SteadyClock clock(io.get_executor());
      std::weak_ptr<Alarm> sleepers_alarm;
      asio::co_spawn(
          io,
          [&clock, &sleepers_alarm, alive = frame_alive]() -> asio::awaitable<void> {
            const std::shared_ptr<Alarm> alarm = clock.make_alarm();
            sleepers_alarm = alarm;
            struct Mark {
              std::shared_ptr<bool> alive;
              ~Mark() { *alive = false; }
            } mark{alive};
            *alive = true;
            const SteadyTime far = std::chrono::steady_clock::now() + 1h;
            for (;;) co_await alarm->sleep_until(far);
          },
          asio::detached);
      io.poll();
      ASSERT_TRUE(*frame_alive);
      if (before != Before::Nothing) sleepers_alarm.lock()->wake();
      if (before == Before::AWakeThatRan) io.poll();
    }
    EXPECT_FALSE(*frame_alive) << static_cast<int>(before);
  }
}

}  // namespace
}  // namespace orvane::worker
